/*
 * Turns a package into a running installer: its first bytes decide its kind, and from that follow
 * the command line and the way the bytes reach the installer. On Windows a plan is computed first
 * (file name, bytes, program, arguments), then the file is written into a fresh folder, and only
 * then is the program started, since the arguments may name that file. On Linux nothing is
 * unpacked; the package goes unchanged to a root helper's standard input, and the helper's exit
 * status and last output line become the result. Argument lists are joined with plain spaces, so
 * whatever needs quoting must be quoted before the join.
 */
#include "tray_base/updater/installer.h"

#include "base/text.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <memory>

#include "base/fs.h"
#include "base/url.h"
#include "base/wide.h"

namespace lumaro {

namespace {

constexpr std::string_view kNotFoundInArchive = "binary for the current target not found in the archive";

// Lets ArchivePtr free the reader on each return path of find_in_zip, the early failures included.
struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

std::string_view base_name(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The extension of the last path segment, lower-cased; a leading dot starts no extension.
std::string extension_of(std::string_view path) {
  std::string_view name = base_name(path);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return ascii_lower(name.substr(dot + 1));
}

// An entry that would land outside the folder it is unpacked into.
bool is_unsafe_entry_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return true;
  // This also catches a drive-relative name such as "C:setup.exe", which has no slash after the
  // colon.
  if (path.size() >= 2 && path[1] == ':') return true;  // a Windows drive
  size_t start = 0;
  // Segments are compared whole, so "a/../b.exe" is refused while "a..b.exe" passes. With `<=`, a
  // trailing slash yields one last empty segment, and the step past `end` then ends the loop.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// For example "Foo", "1.2.0" and "msi" give "Foo-1.2.0-installer.msi".
std::string installer_file_name(std::string_view product_name, std::string_view version,
                                std::string_view ext) {
  return std::string(product_name) + "-" + std::string(version) + "-installer." + std::string(ext);
}

// Escapes nothing, so the text must hold no bare quote: a Windows path cannot contain one, and the
// launch arguments arrive with theirs already doubled.
std::string in_double_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

std::string quote_nsis_program_argument(std::string_view arg) {
  std::string quoted = quote_windows_argument(arg);
  // The installer's own start-up takes "/S", "/NCRC" and "/D=..." wherever they stand as a word of
  // its command line, even after /ARGS, and "/D=" cuts the line there. A word that begins with a
  // quote is none of those, and the program still reads it without the quotes.
  if (arg.starts_with('/') && !quoted.starts_with('"')) {
    // Backslashes before a closing quote must be doubled, or the last one would escape it: `/dir\`
    // becomes `"/dir\\"`, which the program reads back as `/dir\`.
    size_t backslashes = 0;
    while (backslashes < arg.size() && arg[arg.size() - 1 - backslashes] == '\\') ++backslashes;
    quoted = "\"" + std::string(arg) + std::string(backslashes, '\\') + "\"";
  }
  return quoted;
}

std::optional<PackageKind> sniff_package(std::string_view bytes) {
  // The length check guarantees that the two bytes after "PK" exist. An archive without entries
  // (05 06) still counts as a ZIP here and fails later, when no installer is found in it.
  if (bytes.size() >= 4 && bytes.starts_with("PK")) {
    std::string_view tail = bytes.substr(2, 2);
    if (tail == std::string_view("\x03\x04", 2) || tail == std::string_view("\x05\x06", 2) ||
        tail == std::string_view("\x07\x08", 2)) {
      return PackageKind::zip;
    }
  }
  if (bytes.starts_with("MZ")) return PackageKind::nsis;
  if (bytes.starts_with(std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8))) return PackageKind::msi;
  if (bytes.starts_with("!<arch>\ndebian-binary")) return PackageKind::deb;
  return std::nullopt;
}

std::string random_folder_suffix() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return "000000";  // cannot happen once the signature was checked
  std::string suffix;
  // randombytes_uniform picks each of the 62 characters with equal chance, where a plain remainder
  // of a random byte would favour some. Six of them give about 57 billion suffixes.
  for (int i = 0; i < 6; ++i) suffix.push_back(kAlphabet[randombytes_uniform(kAlphabet.size())]);
  return suffix;
}

std::string updater_folder_name(std::string_view product_name, std::string_view version,
                                std::string_view suffix) {
  return std::string(product_name) + "-" + std::string(version) + "-updater-" + std::string(suffix);
}

// Walks the entries in archive order and reads the first match wholly into memory; later entries
// are not looked at. The reader works directly on the bytes of `zip`, which must stay alive until
// the function returns.
Result<ArchiveFile> find_in_zip(std::string_view zip, const std::vector<std::string>& extensions) {
  ArchivePtr reader(archive_read_new());
  if (!reader) return fail("read archive", "out of memory");
  archive_read_support_format_zip(reader.get());
  if (archive_read_open_memory(reader.get(), zip.data(), zip.size()) != ARCHIVE_OK) {
    return fail("read archive",
                archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "unreadable");
  }
  archive_entry* entry = nullptr;
  while (true) {
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // libarchive's codes grow more negative with severity, so a mere warning about a header lets
    // the walk go on, while a failed or fatal status ends it.
    if (status < ARCHIVE_WARN) {
      const char* text = archive_error_string(reader.get());
      return fail("read archive", text ? text : "damaged entry");
    }
    const char* name = archive_entry_pathname_utf8(entry);
    // The UTF-8 form is null when the stored name cannot be converted; the raw name is then tried,
    // and an entry with neither is skipped.
    if (name == nullptr) name = archive_entry_pathname(entry);
    if (name == nullptr || archive_entry_filetype(entry) != AE_IFREG || is_unsafe_entry_path(name)) continue;
    std::string ext = extension_of(name);
    bool wanted = false;
    for (const auto& e : extensions) wanted = wanted || ext == ascii_lower(e);
    if (!wanted) continue;

    ArchiveFile file{name, {}};
    char buffer[65536];
    while (true) {
      la_ssize_t n = archive_read_data(reader.get(), buffer, sizeof buffer);
      if (n == 0) break;
      // Stricter than for headers: any negative result, even a warning, discards what was read, so
      // a partial installer is never returned.
      if (n < 0) {
        const char* text = archive_error_string(reader.get());
        return fail("read archive", text ? text : "damaged entry");
      }
      file.bytes.append(buffer, static_cast<size_t>(n));
    }
    return file;
  }
  return fail(std::string(kNotFoundInArchive));
}

// The order matters: the switches come first, and this program's arguments directly follow /ARGS.
// Passive mode with the single argument "/S" gives `/P /R /UPDATE /ARGS "/S"`, then
// `installer_args` as they stand. The basic_ui mode adds neither a display switch nor /R.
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

// The result is placed inside the quoted LAUNCHAPPARGS value, where Windows Installer reads two
// quotes as one. A wrapping quote is therefore written twice, and a quote within the argument four
// times, so that a doubled one remains for the program. `a b` becomes `""a b""`, and an empty
// argument becomes four quotes, which arrive as `""`.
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
  // For an option with a value only the value is wrapped: `--name=a b` becomes `--name=""a b""`.
  // The split is at the first '=', so later ones stay in the value.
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
  // The escaped arguments form one property value, so the outer quotes must go around the joined
  // text and not around each argument.
  args.push_back("LAUNCHAPPARGS=" + in_double_quotes(join_arguments(escaped)));
  return args;
}

std::string msiexec_path(const std::optional<std::string>& systemroot) {
  if (!systemroot) return "msiexec.exe";
  std::string path = *systemroot;
  // Both `C:\Windows` and `C:\Windows\` lead to `C:\Windows\System32\msiexec.exe`.
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path.push_back('\\');
  return path + "System32\\msiexec.exe";
}

std::string join_arguments(const std::vector<std::string>& args) { return join(args, " "); }

// Writes nothing itself: the returned arguments or program already name a file in `folder`, and
// the caller must write `file_bytes` there before starting it.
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
    auto file = find_in_zip(package, {"exe", "msi"});
    if (!file) return fail(file.error());
    // Inside an archive the extension alone tells MSI from NSIS; the extracted bytes are not
    // sniffed again.
    plan.kind = extension_of(file->name) == "msi" ? PackageKind::msi : PackageKind::nsis;
    // Folders inside the archive are dropped, so "out/Setup.exe" is written as "Setup.exe"
    // directly in the updater folder.
    plan.file_name = std::string(base_name(file->name));
    plan.file_bytes = std::move(file->bytes);
  } else {
    return fail(std::string(kInvalidFormat));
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

Status install_windows_package(std::string_view package, const WindowsInstallInputs& inputs,
                               InstallerLauncher& launcher) {
  // Nothing is written for a package that could never be started.
  auto kind = sniff_package(package);
  if (!kind || *kind == PackageKind::deb) return fail(std::string(kInvalidFormat));
  auto temp = launcher.temp_dir();
  if (!temp) return fail(temp.error());
  auto folder = create_updater_folder(*temp, inputs.product_name, inputs.version);
  if (!folder) return fail(folder.error());
  // An archive without an installer, or an installer that cannot be written, leaves nothing behind.
  auto plan = plan_windows_install(package, *folder, inputs);
  // A failed plan is carried as a Status as well, so that it and a failed write share the clean-up
  // below.
  Status written =
      plan ? write_file(*folder / utf8_path(plan->file_name), plan->file_bytes, kPrivateFileMode, Flush::yes)
           : Status(fail(plan.error()));
  if (!written) {
    // The error-code overload does not throw, and its result is dropped so that the caller sees
    // the original failure.
    std::error_code ignored;
    std::filesystem::remove_all(*folder, ignored);
    return plan ? fail("write installer", written.error()) : fail(plan.error());
  }
  // The folder is left in place here, because the started installer runs from it or msiexec reads
  // the package in it.
  return launcher.open(plan->program, join_arguments(plan->arguments));
}

std::vector<std::string> root_install_command(const LinuxInstallInputs& inputs) {
  std::vector<std::string> argv;
  // Absolute paths: the user's PATH must not decide what runs with root's rights.
  if (!inputs.running_as_root || inputs.root.elevate_as_root) argv.push_back(inputs.root.pkexec);
  // Each value is an argument of its own, so the version and the signature are not quoted here.
  argv.insert(argv.end(), {inputs.root.helper, "--version", inputs.version, "--signature", inputs.signature});
  return argv;
}

std::string root_install_error(const ProcessOutcome& outcome, const LinuxInstallInputs& inputs) {
  constexpr std::string_view kHelperPrefix = "install-update: ";
  // Must stay the same condition as in root_install_command. Without pkexec in front, a status of
  // 126 has no such meaning and falls through to the helper's output.
  const bool through_pkexec = !inputs.running_as_root || inputs.root.elevate_as_root;
  // pkexec's own status when the password dialog was dismissed or the user is not allowed.
  if (through_pkexec && outcome.exit_status == 126)
    return "install: the administrator's authorisation was not given";
  std::string line = last_line(outcome.output);
  // The helper's own message is passed on bare: "install-update: bad signature" becomes "bad
  // signature". Any other last line gets "install: " in front, and silence leaves just the exit
  // status.
  if (line.starts_with(kHelperPrefix)) return line.substr(kHelperPrefix.size());
  if (!line.empty()) return "install: " + line;
  return "install-update: exited with status " + std::to_string(outcome.exit_status);
}

Status install_linux_package(std::string_view package, const LinuxInstallInputs& inputs,
                             ProcessRunner& runner, std::stop_token stop) {
  auto kind = sniff_package(package);
  // An unrecognised package is an empty optional, which differs from both kinds and is refused
  // too.
  if (kind != PackageKind::deb && kind != PackageKind::zip) return fail(std::string(kInvalidFormat));
  auto outcome = runner.run(root_install_command(inputs), package, std::move(stop));
  // An error here comes from the runner itself; a helper that ran and failed is told apart by its
  // exit status below.
  if (!outcome) return fail(outcome.error());
  if (outcome->exit_status != 0) return fail(root_install_error(*outcome, inputs));
  return ok();
}

}  // namespace lumaro
