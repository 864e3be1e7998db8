// What the fuzz harnesses share: a scratch directory of the process's own,
// replacements for the library's retry delay and error routine that never
// sleep or end the process, and a way to report a broken invariant that
// libFuzzer records as a crash (with the input that caused it).
#ifndef ZEB_FUZZ_FUZZ_SUPPORT_H_
#define ZEB_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zeb::fuzz {

using Bytes = std::vector<uint8_t>;

// A directory that only this process uses, on /dev/shm when it exists (each
// iteration writes whole boards), created on first use and removed at exit.
// Short enough that board paths built under it stay well inside 80
// characters.
const std::filesystem::path& ScratchDir();

// Removes everything inside the scratch directory.
void ClearScratch();

void WriteBytes(const std::filesystem::path& path, const Bytes& bytes);
// The file's bytes; empty when it does not exist.
Bytes ReadBytes(const std::filesystem::path& path);

// Points ZebDelayRoutine at a counter that never sleeps (and ends the run
// as a hang once a single input has waited kMaxDelays times: nothing in one
// process contends with itself), and ZebErrorRoutine at a routine that
// keeps the message and returns. Call once, from LLVMFuzzerInitialize.
void InstallQuietRoutines();
inline constexpr unsigned kMaxDelays = 5000;

// Waits and error messages since the last ResetCounters.
unsigned Delays();
std::vector<std::string> ErrorMessages();
void ResetCounters();

// Ends the process with the message when `ok` is false: libFuzzer keeps the
// input as a crash.
void Require(bool ok, const char* what);
void Require(bool ok, const std::string& what);

// Closes all fifteen global file objects and every buffered reader.
void CloseEverything();

}  // namespace zeb::fuzz

#endif  // ZEB_FUZZ_FUZZ_SUPPORT_H_
