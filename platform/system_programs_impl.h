#pragma once
// What the implementations of SystemPrograms and LinkLauncher share: the table's look-up, a run to
// its end and the check of a link before it is opened.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "platform/system_programs.h"

namespace platform {

// The table's entry for `windows_name`; null for a program not in it.
const SystemProgram* find_system_program(std::string_view windows_name);

// Runs `exe` as `run` says. An exit code in `wide_exit_codes` by its low byte alone is given
// back whole (for programs whose exit status keeps 8 bits).
base::Result<ProgramResult> run_system_program(const std::filesystem::path& exe, const ProgramRun& run,
                                               std::span<const std::uint32_t> wide_exit_codes);

// Succeeds for an absolute https link without control characters or blanks, which is all a link
// launcher opens.
base::Status check_https_link(std::string_view url);

}  // namespace platform
