#include "shell/services.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

TEST(PathHelpers, BehaveLikeTheirPosixNamesakes) {
  struct Row {
    const char *path, *normal, *dir, *base, *ext;
  } rows[] = {
      {"/a/b/c.json", "/a/b/c.json", "/a/b", "c.json", "json"},
      {"/a/./b/../c/", "/a/c", "/a/./b/..", "c", ""},
      {"a//b", "a/b", "a", "b", ""},
      {"/", "/", "/", "/", ""},
      {"", ".", ".", "", ""},
      {".bashrc", ".bashrc", ".", ".bashrc", ""},
      {"archive.tar.gz", "archive.tar.gz", ".", "archive.tar.gz", "gz"},
      {"../x", "../x", "..", "x", ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(path_normalize(r.path), r.normal) << r.path;
    EXPECT_EQ(path_dirname(r.path), r.dir) << r.path;
    EXPECT_EQ(path_basename(r.path), r.base) << r.path;
    EXPECT_EQ(path_extname(r.path), r.ext) << r.path;
  }
  EXPECT_EQ(path_basename("/a/b/c.json", ".json"), "c");
  EXPECT_EQ(path_basename("/a/.json", ".json"), ".json");
}

TEST(Locale, PosixNamesBecomeLanguageTags) {
  EXPECT_EQ(locale_tag("ru_RU.UTF-8"), "ru-RU");
  EXPECT_EQ(locale_tag("en_US@euro"), "en-US");
  EXPECT_EQ(locale_tag("de"), "de");
  EXPECT_EQ(locale_tag("C"), "");
  EXPECT_EQ(locale_tag("POSIX"), "");
}

}  // namespace
}  // namespace shell
