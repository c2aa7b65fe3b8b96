// The failure model's guarantees: an error never converts into a value, and reading the side of a
// result that is not there is an internal error in every build, never undefined behaviour.
#include "base/result.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "base/bytes.hpp"
#include "base/json_text.hpp"

namespace qeb {
namespace {

// Where a value is text-like, `return "cannot read: " + why;` must not compile as a success.
static_assert(!std::is_convertible_v<std::string, Result<std::string>>);
static_assert(!std::is_convertible_v<const char*, Result<std::string>>);
static_assert(!std::is_convertible_v<const char*, Result<bool>>);
static_assert(!std::is_convertible_v<std::string, Result<Json>>);
static_assert(std::is_convertible_v<Success<std::string>, Result<std::string>>);
static_assert(std::is_convertible_v<Failure<std::string>, Result<std::string>>);
// Other values convert as they are.
static_assert(std::is_convertible_v<Bytes, Result<Bytes>>);
static_assert(std::is_convertible_v<Unit, Status>);

Result<std::string> text_or_error(bool good) {
  if (!good) return fail("cannot read: no such file");
  return ok(std::string("contents"));
}

TEST(Result, TextValuesAndErrorsStayApart) {
  const auto good = text_or_error(true);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "contents");
  const auto bad = text_or_error(false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "cannot read: no such file");
}

TEST(Result, ReadingTheSideThatIsNotThereIsAnInternalError) {
  const auto bad = text_or_error(false);
  EXPECT_THROW((void)bad.value(), InternalError);
  EXPECT_THROW((void)*bad, InternalError);
  const auto good = text_or_error(true);
  EXPECT_THROW((void)good.error(), InternalError);
  Result<Bytes> moved_from_failure = fail("x");
  EXPECT_THROW((void)std::move(moved_from_failure).value(), InternalError);
}

}  // namespace
}  // namespace qeb
