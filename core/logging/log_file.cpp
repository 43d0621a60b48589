/*
 * Keeps one log file open for appending and swaps it for a fresh one on rotation. Public methods
 * that touch the handle take acquire_ and the Locked helpers expect it held, so a write never
 * falls in the middle of a rotation. file_ is kNoFile whenever nothing is open.
 */
#include "core/logging/log_file.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace pellorand::logging {
namespace {

constexpr std::string_view kFileExt = ".log";
// Names the rotated file after the day or hour that has just ended, not the one that begins.
constexpr auto kStampShift = std::chrono::minutes(15);

}  // namespace

LogFile::LogFile(std::string name, std::string policy, std::shared_ptr<const Clock> clock)
    : name_(std::move(name)), policy_(std::move(policy)), clock_(std::move(clock)) {}

LogFile::~LogFile() { Close(); }

std::string LogFile::Path() const { return name_ + std::string(kFileExt); }

Error LogFile::OpenNew() {
  std::lock_guard lock(acquire_);
  return OpenNewLocked();
}

WriteResult LogFile::Write(std::string_view data) {
  std::lock_guard lock(acquire_);
  if (file_ == fileio::kNoFile) return {0, Errorf("write {}: file already closed", Path())};
  return fileio::WriteAll(file_, data, Path());
}

void LogFile::Close() {
  std::lock_guard lock(acquire_);
  CloseLocked();
}

Error LogFile::RotateRename() {
  std::lock_guard lock(acquire_);
  if (file_ != fileio::kNoFile) fileio::Sync(file_);
  CloseLocked();
  const auto now = clock_->Now();
  // A rotation at 00:00 on 10 March looks at 23:45 on 9 March, so the name ends in _2025-03-09.log
  // under "day".
  const auto shifted = now - kStampShift;
  auto target = fmt::format("{}_{}{}", name_, RotationStamp(shifted, clock_->Offset(shifted), policy_), kFileExt);
  std::error_code ec;
  if (std::filesystem::exists(target, ec)) {
    // A second rotation within the same period adds the Unix time in seconds, keeping the earlier
    // file's name out of use.
    target = fmt::format("{}.{}", target, std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
  }
  if (auto err = fileio::Rename(Path(), target)) {
    // The old file is reopened so that logging goes on; an error from here does not by itself mean
    // the log is closed.
    if (auto reopen = OpenNewLocked()) return Errorf("{}; {}", err.Text(), reopen.Text());
    return err;
  }
  return OpenNewLocked();
}

Error LogFile::OpenNewLocked() {
  auto opened = fileio::OpenAppend(Path());
  if (!opened) return opened.error();
  file_ = *opened;
  return {};
}

void LogFile::CloseLocked() {
  if (file_ != fileio::kNoFile) fileio::Close(file_);
  // Marking it closed makes a repeated Close, such as the destructor's, do nothing.
  file_ = fileio::kNoFile;
}

}  // namespace pellorand::logging
