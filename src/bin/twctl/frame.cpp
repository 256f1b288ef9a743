/*
 * Runs one twctl command from the argument list to an exit code. The arguments are scanned into a
 * command and options, the data directory is chosen, and the database is opened, migrated and
 * seeded; only then does the handler run. That order matters, because handlers rely on a ready
 * schema and on a settled pack rotation. The result goes to standard output as JSON and messages
 * go to standard error. Exit codes are 0 for success and help, 1 for failures and 2 for a
 * malformed command line.
 */
#include "bin/twctl/frame.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "bin/twctl/usage.hpp"
#include "db/open.hpp"
#include "pack/ops.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace tw::cli {

// Looks at the raw arguments before any pairing, so a help flag wins even where it would be an
// option's value: "--note -h" prints the help.
bool wants_help(const std::vector<std::string>& args) {
  if (args.empty()) return true;
  for (const auto& a : args)
    if (a == "-h" || a == "--help") return true;
  return false;
}

namespace {
// Two dashes are required, so a value with a single dash such as "-5" can follow an option.
bool is_option(const std::string& a) { return a.size() >= 2 && a[0] == '-' && a[1] == '-'; }
}  // namespace

ArgScan scan_args(const std::vector<std::string>& args) {
  ArgScan out;
  // Clears what was gathered so far: a refused scan carries only its error.
  auto refuse = [&](std::string message) {
    out.usage_error = std::move(message);
    out.command.clear();
    out.options.clear();
    return out;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Arguments are UTF-8 text: bytes of a legacy 8-bit encoding are refused, never stored.
    if (!is_valid_utf8(a)) return refuse(fmt::format("аргумент «{}» не в кодировке UTF-8", utf8_lossy(a)));
    if (is_option(a)) {
      std::string value = "true";
      // An option takes the next argument unless that is an option too. "--publish --rating 4"
      // gives publish = "true" and rating = "4", but "--publish rating-set" swallows the command
      // name, so a bare flag must not stand right before the command.
      if (i + 1 < args.size() && !is_option(args[i + 1])) value = args[++i];
      if (!is_valid_utf8(value)) return refuse(fmt::format("{}: значение не в кодировке UTF-8", a));
      // The key is stored without its dashes, and when an option is repeated the last value wins.
      out.options[a.substr(2)] = std::move(value);
    } else if (!out.command.empty()) {
      out.usage_error = "лишний аргумент: " + a;
      out.command.clear();
      return out;
    } else {
      out.command = a;
    }
  }
  if (out.command.empty()) out.usage_error = "не указана команда";
  return out;
}

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_text(const EnvLookup& env, const char* name) {
  auto v = env(name);
  // A variable that is not UTF-8 counts as unset, so the next candidate gets its turn; one that is
  // set but empty is still returned.
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::filesystem::path resolve_data_dir(const OptionMap& options, const EnvLookup& env) {
  namespace fs = std::filesystem;
  // The first source found wins. This option and TW_DATA_DIR name the directory itself, while
  // XDG_DATA_HOME and HOME name a parent to which the program's own folder is added.
  if (auto it = options.find("data-dir"); it != options.end()) return fs::path(it->second);
  if (auto v = env_text(env, "TW_DATA_DIR")) return fs::path(*v);
  if (auto v = env_text(env, "XDG_DATA_HOME")) return fs::path(*v) / "ruz.izazover.evov";
  if (auto v = env_text(env, "HOME")) return fs::path(*v) / ".local/share/ruz.izazover.evov";
  return fs::path("./tarnwick-node-data");
}

Result<Json> run_command(CommandContext& ctx) {
  const auto& table = command_table();
  auto it = table.find(ctx.command);
  // The name is escaped here because the caller prints this message unescaped, to keep the line
  // ends of the usage text.
  if (it == table.end()) return errf("неизвестная команда: {}\n\n{}", terminal_text(ctx.command), usage_text());
  return it->second(ctx);
}

std::string render_result(const Json& value) { return print_pretty(value) + "\n"; }

namespace {

// Writes all of s; false when the stream cannot take it (a closed pipe, a full disk).
bool put(std::FILE* f, const std::string& s) {
  // fwrite may only fill the buffer, so the flush is checked as well. It comes first in the return
  // so that it runs even after a short write.
  const bool ok = std::fwrite(s.data(), 1, s.size(), f) == s.size();
  return std::fflush(f) == 0 && ok;
}

// Messages carry text from outside (relay answers, file fields, names): controls are shown escaped.
int fail(const std::string& message, int code) {
  put(stderr, "ошибка: " + terminal_text(message) + "\n");
  return code;
}

int run_inner(const std::vector<std::string>& args) {
  if (wants_help(args)) {
    put(stdout, usage_text() + "\n");
    return 0;
  }
  ArgScan scan = scan_args(args);
  if (scan.usage_error) {
    put(stderr, "ошибка: " + terminal_text(*scan.usage_error) + "\n\n" + usage_text() + "\n");
    return 2;
  }
  const std::filesystem::path dir = resolve_data_dir(scan.options);
  std::vector<std::string> warnings;
  // An empty path, as from an empty --data-dir value, skips the creation; the database name then
  // stands alone and is relative to the current directory.
  if (!dir.empty()) {
    auto made = create_private_dir(dir, warnings);
    if (!made) return fail(made.error(), 1);
  }
  const std::filesystem::path db_path = dir / kDbFileName;
  auto db = db_open(db_path, &warnings);
  // Printed before the outcome is examined, so the warnings are seen also when opening failed.
  for (const std::string& w : warnings) put(stderr, "предупреждение: " + w + "\n");
  // Each step runs only if the one before it succeeded, and db is dereferenced only when it holds
  // a database. The first error is reported together with the path.
  Status ready = db ? migrate_schema(*db) : Status(Error{db.error()});
  if (ready) ready = seed_defaults(*db);
  if (!ready) return fail(fmt::format("база {}: {}", db_path.string(), ready.error()), 1);
  // A pack rotation a kill cut short is finished (or dropped) before any command reads grants.
  settle_pack_rotation_at_start(*db, dir);

  // The options are moved out of the scan, so the data directory had to be resolved before this.
  // The context refers to db, which lives until this function returns.
  CommandContext ctx{scan.command, *db, dir, std::move(scan.options)};
  // Tells an unknown name from a handler that failed, as both come back as an error but are
  // printed differently.
  const bool known = command_table().contains(ctx.command);
  Result<Json> result = run_command(ctx);
  if (!result && !known) {
    // The one message with line ends of its own (the help); its name is escaped already.
    put(stderr, "ошибка: " + result.error() + "\n");
    return 1;
  }
  if (!result) return fail(result.error(), 1);
  // A result that can't be written gives exit code 1, although whatever the command changed has
  // already been done.
  if (!put(stdout, render_result(*result))) return 1;
  return 0;
}

}  // namespace

// The outermost guard: an exception from any step becomes a message and exit code 1 instead of
// ending the process abnormally.
int run_twctl(const std::vector<std::string>& args) {
  try {
    return run_inner(args);
  } catch (const std::exception& e) {
    return fail(e.what(), 1);
  } catch (...) {
    return fail("внутренняя ошибка", 1);
  }
}

}  // namespace tw::cli

int twctl_main(int argc, char** argv) {
  // A closed output pipe must end in an exit code, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args;
  // Starts at 1 to leave out the program name, so a call without arguments gives an empty list,
  // which shows the help.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return tw::cli::run_twctl(args);
}
