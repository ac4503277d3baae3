#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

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

// libm: loaded into every C++ program already, with functions of one
// simple type to look up.
TEST(BindLibraryTest, OpensTheLibraryAndFillsTheTableInOrder) {
  struct Case {
    const char* label;
    const char* library;
    std::vector<const char*> functions;  // into slots 0, 1, ... in order
    size_t filled;                       // how many slots get an address
    const char* error;                   // null: success
    bool error_is_suffix;                // the loader puts the library's path in front
  };
  const Case kCases[] = {
      {"all found", "libm.so.6", {"cos", "floor", "sqrt"}, 3, nullptr, false},
      {"an empty table", "libm.so.6", {}, 0, nullptr, false},
      {"missing library",
       "libquillrelay-absent.so.9",
       {"cos"},
       0,
       "libquillrelay-absent.so.9: cannot open shared object file: No such file or directory",
       false},
      {"missing function: those after it stay empty",
       "libm.so.6",
       {"cos", "quillrelay_no_such_function", "floor"},
       1,
       "libm.so.6: undefined symbol: quillrelay_no_such_function",
       true},
      {"missing first function",
       "libm.so.6",
       {"quillrelay_no_such_function", "cos"},
       0,
       "libm.so.6: undefined symbol: quillrelay_no_such_function",
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    double (*slots[3])(double) = {nullptr, nullptr, nullptr};
    std::vector<LibraryFunction> table;
    for (size_t i = 0; i < c.functions.size(); ++i) table.emplace_back(c.functions[i], &slots[i]);

    Error err = BindLibrary(c.library, table);

    if (c.error == nullptr) {
      EXPECT_TRUE(err.ok()) << err.text();
    } else if (!c.error_is_suffix) {
      EXPECT_EQ(err.text(), c.error);
    } else {
      const std::string want = std::string("/") + c.error;
      ASSERT_TRUE(err.failed());
      ASSERT_GE(err.text().size(), want.size()) << err.text();
      EXPECT_EQ(err.text().substr(err.text().size() - want.size()), want);
    }
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(slots[i] != nullptr, i < c.filled) << "slot " << i;
    }
    // Each slot holds the function it was named for, not a neighbour's.
    for (size_t i = 0; i < c.filled; ++i) {
      const std::string name = c.functions[i];
      const double want = name == "cos" ? std::cos(6.25) : name == "floor" ? 6.0 : 2.5;
      EXPECT_DOUBLE_EQ(slots[i](6.25), want) << name;
    }
  }
}

// What LoadOnce keeps: one table per process, filled by the first call.
struct MathApi {
  double (*floor)(double) = nullptr;
};

std::atomic<int> fills{0};

// Fails on its first run and would succeed on any later one, so a second
// run shows in the outcome as well as in the count.
Error BindFailingFirst(MathApi* api) {
  if (fills.fetch_add(1) == 0) return BindLibrary("libquillrelay-absent.so.9", {});
  const LibraryFunction functions[] = {{"floor", &api->floor}};
  return BindLibrary("libm.so.6", functions);
}

struct MathOutcome {
  bool ok = false;
  const MathApi* api = nullptr;
  std::string text;
};

MathOutcome LoadMath() {
  MathOutcome outcome;
  Error err = LoadOnce<MathApi, BindFailingFirst>(&outcome.api);
  outcome.ok = err.ok();
  outcome.text = err.text();
  return outcome;
}

TEST(LoadOnceTest, EveryCallFromEveryThreadGetsTheFirstOutcome) {
  std::vector<MathOutcome> outcomes(8);
  std::vector<std::thread> threads;
  for (MathOutcome& outcome : outcomes) {
    threads.emplace_back([&outcome] { outcome = LoadMath(); });
  }
  for (std::thread& thread : threads) thread.join();
  outcomes.push_back(LoadMath());

  EXPECT_EQ(fills.load(), 1);
  for (const MathOutcome& outcome : outcomes) {
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.api, nullptr);
    EXPECT_EQ(
        outcome.text,
        "libquillrelay-absent.so.9: cannot open shared object file: No such file or directory");
  }
}

// A success is kept the same way: one table, at one address.
struct ZlibVersionApi {
  const char* (*version)() = nullptr;
};

std::atomic<int> zlib_fills{0};

Error BindZlibVersion(ZlibVersionApi* api) {
  zlib_fills.fetch_add(1);
  const LibraryFunction functions[] = {{"zlibVersion", &api->version}};
  return BindLibrary("libz.so.1", functions);
}

TEST(LoadOnceTest, ASuccessIsOneTableForTheProcess) {
  const ZlibVersionApi* first = nullptr;
  const ZlibVersionApi* second = nullptr;
  ASSERT_TRUE((LoadOnce<ZlibVersionApi, BindZlibVersion>(&first).ok()));
  ASSERT_TRUE((LoadOnce<ZlibVersionApi, BindZlibVersion>(&second).ok()));
  EXPECT_EQ(zlib_fills.load(), 1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(std::string(first->version()).substr(0, 2), "1.");
}

}  // namespace
}  // namespace quillrelay::os
