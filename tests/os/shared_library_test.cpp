#include "os/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace zentrix::os {
namespace {

TEST(SharedLibrary, BindsATableAndNamesWhatIsMissing) {
  auto missing_library = SharedLibrary::open("libzentrix-not-installed.so.1");
  ASSERT_FALSE(missing_library);
  EXPECT_NE(missing_library.error().find("cannot load libzentrix-not-installed.so.1"), std::string::npos)
      << missing_library.error();

  // The C library is always there; its strlen is called through the bound pointer.
  auto libc = SharedLibrary::open("libc.so.6");
  ASSERT_TRUE(libc) << libc.error();
  decltype(&std::strlen) length = nullptr;
  decltype(&std::strlen) absent = nullptr;
  std::string missing;
  libc->bind(length, "strlen", missing);
  EXPECT_TRUE(missing.empty()) << missing;
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("zentrix"), 7u);

  libc->bind(absent, "zentrix_no_such_function", missing);
  libc->bind(absent, "zentrix_nor_this_one", missing);
  EXPECT_EQ(absent, nullptr);
  // The first gap is the one reported.
  EXPECT_NE(missing.find("libc.so.6 has no zentrix_no_such_function"), std::string::npos) << missing;
  EXPECT_EQ(missing.find("zentrix_nor_this_one"), std::string::npos) << missing;
}

}  // namespace
}  // namespace zentrix::os
