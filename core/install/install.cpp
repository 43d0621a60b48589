/*
 * Moves an installed program's working folder to its data folder and rewrites the path arguments
 * to match. The short overload finds both folders and hands over to the long one, which does the
 * work. A result of false means that nothing was changed and the program runs where it was
 * started.
 */
#include "core/install/install.hpp"

#include <system_error>

#include "core/option/options.hpp"
#include "core/utils/text.hpp"

namespace pellorand::install {

namespace fs = std::filesystem;

namespace {

std::string PathText(const fs::path& p) {
  // The UTF-8 text has its own character type, so its bytes are copied into a plain string.
  const auto text = p.u8string();
  return {text.begin(), text.end()};
}

std::string CodeText(const std::error_code& ec) {
  auto text = ec.default_error_condition().message();
  // Windows' own texts end in ".\r\n".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  return LowerFirst(std::move(text));
}

bool Moves(const std::vector<std::string>& args, const fs::path& program_folder) {
  std::error_code ec;
  // The marker file must exist and no log path be given; a failed file check counts as no marker.
  return fs::is_regular_file(program_folder / kMarkerFile, ec) && !option::Given(args, "--log.path");
}

}  // namespace

Result<bool> EnterDataFolder(std::vector<std::string>& args, const fs::path& program_folder, const fs::path& data) {
  if (!Moves(args, program_folder)) return false;
  const auto fail = [&](const std::error_code& ec) { return Errorf("data folder {}: {}", PathText(data), CodeText(ec)); };
  std::error_code ec;
  // Must be read before the folder changes, since relative arguments refer to it.
  const auto started_in = fs::current_path(ec);
  if (ec) return fail(ec);
  fs::create_directories(data, ec);
  if (ec) return fail(ec);
  fs::current_path(data, ec);
  if (ec) return fail(ec);
  // Reached only when every step succeeded, so a failure leaves the arguments as they were.
  args = option::AbsolutePaths(std::move(args), started_in);
  return true;
}

Result<bool> EnterDataFolder(std::vector<std::string>& args) {
  // A program that cannot tell where it lies is not taken for an installed one.
  const auto program = ProgramFolder();
  if (!program || !Moves(args, *program)) return false;
  const auto data = UserDataFolder();
  // An unknown data folder is an error only for a program that would move.
  if (!data) return data.error();
  return EnterDataFolder(args, *program, *data);
}

}  // namespace pellorand::install
