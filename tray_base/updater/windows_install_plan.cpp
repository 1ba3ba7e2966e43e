#include "tray_base/updater/windows_install_plan.h"

#include "base/text.h"
#include "base/wide.h"
#include "tray_base/updater/windows_command_line.h"

namespace lumaro {

namespace {

std::string installer_file_name(std::string_view product_name, std::string_view version,
                                std::string_view ext) {
  return std::string(product_name) + "-" + std::string(version) + "-installer." + std::string(ext);
}

std::string in_double_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

std::string quote_nsis_program_argument(std::string_view arg) {
  std::string quoted = quote_windows_argument(arg);
  // The installer's own start-up takes "/S", "/NCRC" and "/D=..." wherever they stand as a word of
  // its command line, even after /ARGS, and "/D=" cuts the line there. A word that begins with a
  // quote is none of those, and the program still reads it without the quotes.
  if (arg.starts_with('/') && !quoted.starts_with('"')) {
    size_t backslashes = 0;
    while (backslashes < arg.size() && arg[arg.size() - 1 - backslashes] == '\\') ++backslashes;
    quoted = "\"" + std::string(arg) + std::string(backslashes, '\\') + "\"";
  }
  return quoted;
}

std::vector<std::string> nsis_arguments(InstallMode mode, const std::vector<std::string>& current_args,
                                        const std::vector<std::string>& installer_args) {
  std::vector<std::string> args;
  switch (mode) {
    case InstallMode::passive:
      args = {"/P", "/R"};
      break;
    case InstallMode::quiet:
      args = {"/S", "/R"};
      break;
    case InstallMode::basic_ui:
      break;
  }
  args.push_back("/UPDATE");
  args.push_back("/ARGS");
  // The installer hands what follows /ARGS to the new program as it stands.
  for (const auto& arg : current_args) args.push_back(quote_nsis_program_argument(arg));
  args.insert(args.end(), installer_args.begin(), installer_args.end());
  return args;
}

std::string escape_launch_app_arg(std::string_view arg) {
  if (arg.empty()) return "\"\"\"\"";
  if (arg.find_first_of(" \"") == std::string_view::npos) return std::string(arg);
  std::string escaped;
  for (char c : arg) {
    if (c == '"') {
      escaped += "\"\"\"\"";
    } else {
      escaped.push_back(c);
    }
  }
  if (arg.front() == '-') {
    if (size_t eq = escaped.find('='); eq != std::string::npos) {
      return escaped.substr(0, eq + 1) + "\"\"" + escaped.substr(eq + 1) + "\"\"";
    }
  }
  return "\"\"" + escaped + "\"\"";
}

std::vector<std::string> msi_arguments(InstallMode mode, std::string_view package_path,
                                       const std::vector<std::string>& current_args,
                                       const std::vector<std::string>& installer_args) {
  std::vector<std::string> args{"/i", in_double_quotes(package_path)};
  switch (mode) {
    case InstallMode::passive:
      args.push_back("/passive");
      break;
    case InstallMode::quiet:
      args.push_back("/quiet");
      break;
    case InstallMode::basic_ui:
      args.push_back("/qb+");
      break;
  }
  args.push_back("/promptrestart");
  args.insert(args.end(), installer_args.begin(), installer_args.end());
  args.push_back("AUTOLAUNCHAPP=True");
  std::vector<std::string> escaped;
  for (const auto& arg : current_args) escaped.push_back(escape_launch_app_arg(arg));
  args.push_back("LAUNCHAPPARGS=" + in_double_quotes(join_arguments(escaped)));
  return args;
}

std::string msiexec_path(const std::optional<std::string>& systemroot) {
  if (!systemroot) return "msiexec.exe";
  std::string path = *systemroot;
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path.push_back('\\');
  return path + "System32\\msiexec.exe";
}

std::string join_arguments(const std::vector<std::string>& args) { return join(args, " "); }

Result<WindowsInstallPlan> plan_windows_install(std::string_view package, const std::filesystem::path& folder,
                                                const WindowsInstallInputs& inputs) {
  auto kind = sniff_package(package);
  WindowsInstallPlan plan;
  if (kind == PackageKind::nsis || kind == PackageKind::msi) {
    plan.kind = *kind;
    plan.file_name =
        installer_file_name(inputs.product_name, inputs.version, *kind == PackageKind::msi ? "msi" : "exe");
    plan.file_bytes = std::string(package);
  } else if (kind == PackageKind::zip) {
    auto file = LUMARO_TRY(find_in_zip(package, {"exe", "msi"}));
    plan.kind = entry_extension(file.name) == "msi" ? PackageKind::msi : PackageKind::nsis;
    plan.file_name = std::string(entry_file_name(file.name));
    plan.file_bytes = std::move(file.bytes);
  } else {
    return fail(std::string(kInvalidPackageFormat));
  }
  const std::string path = path_utf8(folder / utf8_path(plan.file_name));
  if (plan.kind == PackageKind::msi) {
    plan.program = msiexec_path(inputs.systemroot);
    plan.arguments = msi_arguments(inputs.mode, path, inputs.current_args, inputs.installer_args);
  } else {
    plan.program = path;
    plan.arguments = nsis_arguments(inputs.mode, inputs.current_args, inputs.installer_args);
  }
  return plan;
}

}  // namespace lumaro
