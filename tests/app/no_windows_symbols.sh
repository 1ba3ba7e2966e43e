#!/bin/sh
# Fails when the Linux program holds a function of the Windows program: the install step's
# installers and command lines, the Run value of launch at login, and the single instance through a
# mutex and a message window. Those are compiled into the Windows build (and some into the tests)
# only; their names below are the functions' own, matched as whole names in the demangled symbols.
set -eu
program=$1
windows_only='nsis_arguments msi_arguments quote_nsis_program_argument escape_launch_app_arg msiexec_path
plan_windows_install install_windows_package quote_windows_argument windows_command_line
RunKeyLaunchAtLogin run_value_data startup_approved_allows
instance_mutex_name instance_window_class instance_message_name claim_instance_mutex'

symbols=$(nm -C "$program")
if [ -z "$symbols" ]; then
  echo "nm: no symbols in $program" >&2
  exit 1
fi
found=0
for name in $windows_only; do
  # A whole name: "lumaro::nsis_arguments(" or "lumaro::RunKeyLaunchAtLogin::enable", never a
  # longer name that ends or starts with it.
  if printf '%s\n' "$symbols" | grep -Eq "(^|[^A-Za-z0-9_])${name}(\(|::)"; then
    echo "the Linux program holds the Windows-only function ${name}:" >&2
    printf '%s\n' "$symbols" | grep -E "(^|[^A-Za-z0-9_])${name}(\(|::)" | head -3 >&2
    found=1
  fi
done
exit $found
