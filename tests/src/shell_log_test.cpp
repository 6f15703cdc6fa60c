#include <gtest/gtest.h>

#include "shell_log.hpp"

TEST(ShellLog, UtcText) {
  EXPECT_EQ(dravik::utc_seconds_text(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(dravik::utc_seconds_text(-5), "1970-01-01T00:00:00Z");
  EXPECT_EQ(dravik::utc_seconds_text(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(dravik::utc_seconds_text(1738310709), "2025-01-31T08:05:09Z");
}
