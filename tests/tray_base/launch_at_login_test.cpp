/*
 * Checks how a program's launch-at-login entry is located, worded, written and removed. The first
 * tests feed tables of environments, names and program paths to autostart_entry_path and
 * autostart_entry_text and compare the exact value or error text. The fixture tests then drive
 * LaunchAtLogin against a temporary home folder, looking at contents, permission bits, leftovers
 * and failures. The last two hand real entries to outside programs, desktop-file-validate and GLib
 * through Python, and are skipped where those are not installed.
 */
#include "tray_base/launch_at_login.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include "base/fs.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace lumaro {
namespace {

using testing::mode_of;
using testing::names_in;

using testing::TempDir;

// The map is moved into the returned closure, so the lookup stays valid after the caller's
// temporary is gone. A name that is absent gives nullopt while one set to "" gives an empty
// string, and the path tests have cases for both.
EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// The value of `key` in an entry's text, as written.
std::string value_of(const std::string& text, const std::string& key) {
  // The leading newline ties the key to the start of a line, so "Name" cannot match inside a
  // longer key or a value. A key on the very first line would not be found; in an entry that line
  // is the group header.
  const std::string prefix = "\n" + key + "=";
  size_t start = text.find(prefix);
  if (start == std::string::npos) return "<no " + key + ">";
  start += prefix.size();
  // When no newline follows, find gives npos, and npos minus start is still at least as long as
  // the rest, so substr stops at the end of the text.
  return text.substr(start, text.find('\n', start) - start);
}

// Every program of this name on PATH, in PATH's order.
std::vector<std::string> programs_on_path(const std::string& name) {
  std::vector<std::string> found;
  const char* path = std::getenv("PATH");
  // The fallback covers only an unset PATH; one that is set but empty yields no programs.
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    // An empty item, as between the colons of "/a::/b", leaves just the name, which is looked up
    // in the current folder.
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) found.push_back(candidate.string());
    // For "/a:/b" the first round tries /a and leaves "/b"; the second finds no colon, tries all
    // that is left and empties the view, which ends the loop.
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return found;
}

struct ToolRun {
  // Stays -1 when the command could not be started or did not exit by itself, for instance when a
  // signal ended it; no exit code can be mistaken for that.
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Runs a shell command line made of already-quoted words.
ToolRun run(const std::string& command) {
  ToolRun result;
  // popen captures standard output alone, so the redirection is what brings error messages into
  // the same text.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  // Called only once the output has been read to its end: a child still writing into a full pipe
  // would never finish, and pclose waits for it.
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Wraps a word in single quotes, where the shell leaves every other character alone. A single
// quote has to close the quoting, stand escaped and open it again: it's becomes 'it'\''s'. An
// empty word becomes '' and so still counts as an argument.
std::string shell_quote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Program paths that need every rule: quotes, escapes inside them, doubled percent signs.
const std::vector<std::string> kAwkwardPaths = {
    "/usr/bin/lumaro-calendar", "/opt/Lumaro Calendar/lumaro-calendar",      "/opt/a$b`c\"d\\e/lumaro",
    "/opt/it's 100%/lumaro",    "/home/kim/~apps/#1 (test)/a&b;c|d<e>f*g?h", "/opt/caf\u00e9/lumaro",
};

TEST(AutostartEntryPath, ConfigFolderChoice) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    const char* expected;  // nullptr: "no HOME directory"
  } cases[] = {
      {"absolute XDG_CONFIG_HOME",
       {{"HOME", "/home/kim"}, {"XDG_CONFIG_HOME", "/cfg"}},
       "/cfg/autostart/app.desktop"},
      {"relative XDG_CONFIG_HOME is ignored",
       {{"HOME", "/home/kim"}, {"XDG_CONFIG_HOME", "cfg"}},
       "/home/kim/.config/autostart/app.desktop"},
      {"empty XDG_CONFIG_HOME",
       {{"HOME", "/home/kim"}, {"XDG_CONFIG_HOME", ""}},
       "/home/kim/.config/autostart/app.desktop"},
      {"no XDG_CONFIG_HOME", {{"HOME", "/home/kim"}}, "/home/kim/.config/autostart/app.desktop"},
      {"absolute XDG_CONFIG_HOME needs no HOME", {{"XDG_CONFIG_HOME", "/cfg"}}, "/cfg/autostart/app.desktop"},
      {"no HOME, relative XDG_CONFIG_HOME", {{"XDG_CONFIG_HOME", "cfg"}}, nullptr},
      {"empty HOME", {{"HOME", ""}}, nullptr},
      {"nothing", {}, nullptr},
  };
  for (const auto& c : cases) {
    auto path = autostart_entry_path("app", env_of(c.env));
    // The ASSERT in either branch ends the test before the next line reads a side of the result
    // that is not there; the cases after it are then not run.
    if (c.expected == nullptr) {
      ASSERT_FALSE(path.has_value()) << c.what;
      EXPECT_EQ(path.error(), "no HOME directory") << c.what;
    } else {
      ASSERT_TRUE(path.has_value()) << c.what << ": " << path.error();
      EXPECT_EQ(*path, c.expected) << c.what;
    }
  }
}

// Pins the complete text, including the order of the keys and the final newline. The table tests
// below look at a single key through value_of and would not notice a change elsewhere.
TEST(AutostartEntryText, TheWholeEntry) {
  auto text = autostart_entry_text("Lumaro Calendar", "/usr/bin/lumaro-calendar");
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text,
            "[Desktop Entry]\nType=Application\nName=Lumaro Calendar\nExec=/usr/bin/lumaro-calendar\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
}

// One backslash in the path ends up as four: quoting makes it two, and string escaping doubles
// those. A percent sign is doubled with or without quotes and does not itself call for them, so
// /opt/50%/lumaro stays bare as /opt/50%%/lumaro. Refused paths must give an error and no text,
// since a newline let through would start a line of its own in the entry.
TEST(AutostartEntryText, ExecQuotingAndRefusedPaths) {
  struct Case {
    std::string executable;
    std::string expected;  // the Exec value, or the error
    bool refused;
  } cases[] = {
      {"/usr/bin/lumaro-calendar", "/usr/bin/lumaro-calendar", false},
      {"/opt/Lumaro Calendar/lumaro-calendar", R"("/opt/Lumaro Calendar/lumaro-calendar")", false},
      // Inside quotes $ ` " \ take a backslash; then every backslash is doubled as in any string.
      {"/opt/a$b`c\"d\\e/lumaro", R"("/opt/a\\$b\\`c\\"d\\\\e/lumaro")", false},
      {"/opt/50%/lumaro", "/opt/50%%/lumaro", false},
      {"/opt/it's 100%/lumaro", R"("/opt/it's 100%%/lumaro")", false},
      {"/home/kim/~apps/#1 (test)/a&b;c|d<e>f*g?h", R"("/home/kim/~apps/#1 (test)/a&b;c|d<e>f*g?h")", false},
      {"/opt/caf\u00e9/lumaro", "/opt/caf\u00e9/lumaro", false},
      {"/opt/a=b,c/lumaro", "/opt/a=b,c/lumaro", false},
      {"", "autostart entry: empty program path", true},
      {"lumaro-calendar", "autostart entry: program path is not absolute: lumaro-calendar", true},
      {"./lumaro-calendar", "autostart entry: program path is not absolute: ./lumaro-calendar", true},
      {"/opt/a\nX-Evil=1/lumaro", "autostart entry: program path holds a control character", true},
      {"/opt/a\rb/lumaro", "autostart entry: program path holds a control character", true},
      {"/opt/a\tb/lumaro", "autostart entry: program path holds a control character", true},
      {"/opt/a\x7f/lumaro", "autostart entry: program path holds a control character", true},
      {"/opt/a\xff/lumaro", "autostart entry: program path is not UTF-8", true},
  };
  for (const auto& c : cases) {
    auto text = autostart_entry_text("Lumaro Calendar", c.executable);
    if (c.refused) {
      ASSERT_FALSE(text.has_value()) << c.executable;
      EXPECT_EQ(text.error(), c.expected) << c.executable;
    } else {
      ASSERT_TRUE(text.has_value()) << c.executable << ": " << text.error();
      EXPECT_EQ(value_of(*text, "Exec"), c.expected) << c.executable;
    }
  }
}

// Name follows only the string rules: a backslash is doubled once, and a space at the front
// becomes \s while later ones stay. Quotes and percent signs pass unchanged, unlike in Exec.
TEST(AutostartEntryText, NameEscapingAndRefusedNames) {
  struct Case {
    std::string name;
    std::string expected;  // the Name value, or the error
    bool refused;
  } cases[] = {
      {"Lumaro Calendar", "Lumaro Calendar", false},
      {"Back\\slash", "Back\\\\slash", false},
      {" Leading space", "\\sLeading space", false},
      {"Caf\u00e9 \"Quoted\" 100%", "Caf\u00e9 \"Quoted\" 100%", false},
      {"Two\nLines", "autostart entry: name holds a control character", true},
      {"Bell\a", "autostart entry: name holds a control character", true},
      {"Bad\xc3", "autostart entry: name is not UTF-8", true},
  };
  for (const auto& c : cases) {
    auto text = autostart_entry_text(c.name, "/usr/bin/lumaro-calendar");
    if (c.refused) {
      ASSERT_FALSE(text.has_value()) << c.name;
      EXPECT_EQ(text.error(), c.expected) << c.name;
    } else {
      ASSERT_TRUE(text.has_value()) << c.name << ": " << text.error();
      EXPECT_EQ(value_of(*text, "Name"), c.expected) << c.name;
    }
  }
}

// GoogleTest builds a new fixture for each test, so every one starts with an empty home folder and
// the real one is never touched.
class LaunchAtLoginTest : public ::testing::Test {
 protected:
  // Dereferenced unchecked because HOME is always set here. It only works out the path; the
  // folders do not exist until a test or enable() makes them.
  std::filesystem::path entry_path() const {
    return *autostart_entry_path("com.lumaro.calendar", env_of({{"HOME", home_.path().string()}}));
  }
  // Spelled out by hand rather than taken from the code under test, so that comparing the two
  // means something.
  std::filesystem::path autostart_dir() const { return home_ / ".config" / "autostart"; }

  TempDir home_;
};

TEST_F(LaunchAtLoginTest, EnableWritesTheEntryWholeAndDisableRemovesIt) {
  LaunchAtLogin launch(entry_path(), "Lumaro Calendar", "/opt/Lumaro Calendar/lumaro-calendar");
  EXPECT_EQ(launch.entry_path(), autostart_dir() / "com.lumaro.calendar.desktop");
  const std::string expected =
      "[Desktop Entry]\nType=Application\nName=Lumaro Calendar\nExec=\"/opt/Lumaro "
      "Calendar/lumaro-calendar\"\n"
      "Terminal=false\nX-GNOME-Autostart-enabled=true\n";

  ASSERT_TRUE(launch.enable().has_value());
  EXPECT_EQ(read_file(launch.entry_path()).value_or("<unreadable>"), expected);
  // The entry must have exactly these bits whatever the umask is, while the folder checked below
  // follows it.
  EXPECT_EQ(mode_of(launch.entry_path()), 0644u);
  // The umask can only be read by setting it, so the second call puts the old value back at once.
  // With a mask of 027 the folder is expected to be 0750.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(mode_of(autostart_dir()), 0755u & ~mask);

  // An older, longer entry that only its owner could read is replaced, not appended to.
  ASSERT_TRUE(write_file(launch.entry_path(), std::string(4096, '#'), 0600, Flush::no).has_value());
  // The 4096 filler bytes outlast the new text, so writing over them without truncating would
  // leave a tail, and the 0600 bits would show if the old mode were kept.
  ASSERT_TRUE(launch.enable().has_value());
  EXPECT_EQ(read_file(launch.entry_path()).value_or("<unreadable>"), expected);
  EXPECT_EQ(mode_of(launch.entry_path()), 0644u);
  // A temporary file left beside the entry would show up here as a second name.
  EXPECT_EQ(names_in(autostart_dir()), std::vector<std::string>{"com.lumaro.calendar.desktop"});

  ASSERT_TRUE(launch.disable().has_value());
  EXPECT_FALSE(std::filesystem::exists(launch.entry_path()));
  EXPECT_TRUE(std::filesystem::is_directory(autostart_dir()));
  // Disabling when there is no entry counts as success, so callers need not check first.
  auto again = launch.disable();
  EXPECT_TRUE(again.has_value()) << again.error();
}

// The order of the steps matters: the first needs a home without .config to prove that nothing was
// created, and the later ones put their own obstacles there.
TEST_F(LaunchAtLoginTest, Errors) {
  // A refused program path leaves no trace.
  auto refused = LaunchAtLogin(entry_path(), "Lumaro Calendar", "lumaro-calendar").enable();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "launch at login: autostart entry: program path is not absolute: lumaro-calendar");
  EXPECT_FALSE(std::filesystem::exists(home_ / ".config"));

  // ~/.config is a file, so the autostart folder cannot be made.
  ASSERT_TRUE(write_file(home_ / ".config", "", 0644, Flush::no).has_value());
  auto no_folder = LaunchAtLogin(entry_path(), "Lumaro Calendar", "/usr/bin/lumaro-calendar").enable();
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error(), "launch at login: mkdir: Not a directory");

  // Something that is not a file stands where the entry goes.
  std::filesystem::remove(home_ / ".config");
  // Makes the entry's own path a folder, with a child in it so that a call able to remove empty
  // folders could not clear it away either.
  std::filesystem::create_directories(entry_path() / "inside");
  LaunchAtLogin blocked(entry_path(), "Lumaro Calendar", "/usr/bin/lumaro-calendar");
  auto not_written = blocked.enable();
  ASSERT_FALSE(not_written.has_value());
  EXPECT_EQ(not_written.error(), "launch at login: rename: Is a directory");
  auto not_removed = blocked.disable();
  ASSERT_FALSE(not_removed.has_value());
  EXPECT_EQ(not_removed.error(), "launch at login: remove: Is a directory");
}

TEST_F(LaunchAtLoginTest, TheWrittenEntryPassesDesktopFileValidate) {
  auto tools = programs_on_path("desktop-file-validate");
  if (tools.empty())
    GTEST_SKIP() << "desktop-file-validate is not installed (Debian package desktop-file-utils)";
  // Six paths with two names give twelve entries, each replacing the one before at the same path.
  for (const auto& executable : kAwkwardPaths) {
    for (const char* name : {"Lumaro Calendar", " Back\\slash \u00e9"}) {
      LaunchAtLogin launch(entry_path(), name, executable);
      ASSERT_TRUE(launch.enable().has_value()) << executable;
      ToolRun checked = run(shell_quote(tools.front()) + " " + shell_quote(launch.entry_path().string()));
      EXPECT_EQ(checked.status, 0) << executable << " / " << name << ":\n" << checked.output;
      // Output is a failure even with status 0, so warnings and hints count too.
      EXPECT_EQ(checked.output, "") << executable << " / " << name;
    }
  }
}

// What a session reads back: GLib's key file reader and its shell-style argument splitting, the
// pair that desktop sessions start autostart entries with.
TEST_F(LaunchAtLoginTest, GLibReadsBackTheNameAndTheProgramPath) {
  // Status 77 is kept for missing bindings, apart from the 1 Python gives for an uncaught
  // exception. GLib's splitting undoes the quoting but knows nothing of percent codes, so the
  // script turns %% back into % itself.
  const std::string script = R"(
import sys
try:
    import gi
    gi.require_version("GLib", "2.0")
    from gi.repository import GLib
except Exception:
    sys.exit(77)
keys = GLib.KeyFile()
keys.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE)
ok, argv = GLib.shell_parse_argv(keys.get_string("Desktop Entry", "Exec"))
sys.stdout.write(keys.get_string("Desktop Entry", "Name") + "\n" + "\n".join(a.replace("%%", "%") for a in argv))
)";
  auto read_back = [&script](const std::string& python, const std::filesystem::path& entry) {
    return run(shell_quote(python) + " -c " + shell_quote(script) + " " + shell_quote(entry.string()));
  };
  const std::string name = " Back\\slash \u00e9";
  LaunchAtLogin first(entry_path(), name, kAwkwardPaths.front());
  ASSERT_TRUE(first.enable().has_value());
  // A python3 of its own (a version manager's, say) may come first on PATH without the bindings.
  std::optional<std::string> python;
  for (const auto& candidate : programs_on_path("python3")) {
    // Any status but 77 selects the interpreter, even a failing one, so an entry GLib cannot read
    // fails the assertions below instead of skipping the test.
    if (read_back(candidate, first.entry_path()).status != 77) {
      python = candidate;
      break;
    }
  }
  if (!python) GTEST_SKIP() << "no python3 with GLib bindings (Debian package python3-gi)";
  for (const auto& executable : kAwkwardPaths) {
    LaunchAtLogin launch(entry_path(), name, executable);
    ASSERT_TRUE(launch.enable().has_value()) << executable;
    ToolRun read = read_back(*python, launch.entry_path());
    ASSERT_EQ(read.status, 0) << executable << ":\n" << read.output;
    // Arguments are printed one to a line, so a path split at a space would add a line and break
    // the match. The name must also come back with its leading space and single backslash.
    EXPECT_EQ(read.output, name + "\n" + executable);
  }
}

}  // namespace
}  // namespace lumaro
