// The Swagger UI as a user sees it: a real browser (Debian's headless
// Chromium) opens the page from the preview service on loopback, runs its
// scripts, loads the document and renders the operations.
#include <chrono>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_process.h"
#include "preview_test_support.h"
#include "temp_dir.h"

namespace rowcast::preview {
namespace {

using ::testing::HasSubstr;

constexpr const char* kBrowser = "/usr/bin/chromium-headless-shell";

TEST(SwaggerUiInBrowser, RendersThePreviewOperation) {
  ASSERT_TRUE(std::filesystem::exists(kBrowser)) << kBrowser << " is missing: run scripts/deps.sh";
  testing::RunningPreview preview("k");
  rowcast::testing::TempDir profile;
  rowcast::testing::ChildProcess browser({
      kBrowser,
      "--no-sandbox",  // the tests may run as root
      "--disable-gpu",
      "--no-first-run",
      "--user-data-dir=" + profile.path().string(),
      // Scripts and the document's fetch run within this much virtual time
      // before the page is written out.
      "--virtual-time-budget=20000",
      "--dump-dom",
      preview.url("/sqlFeed/swagger/index.html"),
  });
  ASSERT_TRUE(browser.Wait(std::chrono::seconds(120)).has_value()) << "the browser did not finish";
  const std::string dom = browser.out();
  // The title and the operation are only in the page once the UI has
  // fetched doc.json and rendered it.
  EXPECT_THAT(dom, HasSubstr("数据库驱动")) << browser.err();
  EXPECT_THAT(dom, HasSubstr("/sqlFeed/preview")) << browser.err();
  EXPECT_THAT(dom, HasSubstr("预览数据库数据"));
  EXPECT_THAT(dom, HasSubstr("opblock-post"));  // rendered as a POST operation block
}

}  // namespace
}  // namespace rowcast::preview
