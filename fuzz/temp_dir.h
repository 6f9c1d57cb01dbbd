/*
 * Creates the folder on the first call and returns the same path afterwards.
 */
#pragma once
// One scratch folder per fuzzing process, removed when it exits.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "check.h"

inline const std::string& fuzz_temp_dir() {
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/velmora-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr, "a scratch folder can be made");
    // The captureless lambda needs a static to reach the path; built before atexit registers, it
    // outlives the handler.
    static const std::string keep = pattern;
    std::atexit([] { std::filesystem::remove_all(keep); });
    return pattern;
  }();
  return dir;
}
