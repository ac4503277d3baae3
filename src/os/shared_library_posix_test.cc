#include <gtest/gtest.h>

#include <string>

#include "os/shared_library.h"

namespace quillrelay::os {
namespace {

// zlib: present wherever this program builds, since it links against it.
TEST(SharedLibraryTest, FindsAFunctionOfAnOpenedLibrary) {
  SharedLibrary zlib;
  ASSERT_TRUE(SharedLibrary::Open("libz.so.1", &zlib).ok());
  const char* (*version)() = nullptr;
  ASSERT_TRUE(zlib.Bind("zlibVersion", &version).ok());
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(std::string(version()).substr(0, 2), "1.");
}

TEST(SharedLibraryTest, FailuresCarryTheLoadersText) {
  SharedLibrary missing;
  Error err = SharedLibrary::Open("libquillrelay-absent.so.9", &missing);
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.text(),
            "libquillrelay-absent.so.9: cannot open shared object file: No such file or directory");
  void* address = &missing;
  EXPECT_EQ(missing.Find("zlibVersion", &address).text(), "library not loaded");
  EXPECT_EQ(address, nullptr);

  SharedLibrary zlib;
  ASSERT_TRUE(SharedLibrary::Open("libz.so.1", &zlib).ok());
  err = zlib.Find("quillrelay_no_such_function", &address);
  ASSERT_TRUE(err.failed());
  EXPECT_NE(err.text().find("undefined symbol: quillrelay_no_such_function"), std::string::npos)
      << err.text();
  EXPECT_EQ(address, nullptr);
}

}  // namespace
}  // namespace quillrelay::os
