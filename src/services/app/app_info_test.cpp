/*
 * Checks the JSON reports against exact text and the path rule against names that nearly match.
 */
#include "services/app/app_info.h"

#include <gtest/gtest.h>

namespace quorvelin::services::app {
namespace {

TEST(AppInfo, MembersInOrder) {
  // Comparing the dumped text also pins the member order, which ordered_json keeps as inserted.
  EXPECT_EQ(app_info_json().dump(),
            R"({"version":"0.14.1","name":"app","description":"Quorvelin - A flexible database management desktop application","author":"support@quorvelin.io"})");
}

TEST(InstallLocation, TranslocationNeedsAnExactComponent) {
  struct Case {
    const char* path;
    bool translocated;
  };
  // The near misses differ by a prefix, a plural ending or letter case; a bare relative name still
  // counts as a component.
  const Case cases[] = {{"/private/var/AppTranslocation/X/q", true}, {"/x/MyAppTranslocation/q", false},
                        {"/x/AppTranslocations/q", false},           {"/opt/quorvelin/bin/quorvelin", false},
                        {"AppTranslocation", true},                  {"/x/apptranslocation/q", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(install_location_for(c.path)["isTranslocated"], c.translocated);
  }
}

TEST(InstallLocation, ReportsThisExecutableLossily) {
  auto here = install_location();
  EXPECT_EQ(here.begin().key(), "exePath");
  EXPECT_NE(here["exePath"].get<std::string>().find("unit_services"), std::string::npos);
  EXPECT_EQ(here["linuxNeedsManualUpdate"], false);
  // Neither FF nor FE can start a character, so each gets its own U+FFFD.
  EXPECT_EQ(install_location_for("/a/\xff\xfe/b")["exePath"], "/a/\xEF\xBF\xBD\xEF\xBF\xBD/b");
}

}  // namespace
}  // namespace quorvelin::services::app
