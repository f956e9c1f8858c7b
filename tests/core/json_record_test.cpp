/*
 * Tests the record reader and writer in json_record and the strict parser in json_strict. A record
 * type lists its fields in fields(), each marked required or optional with a member pointer, and
 * gives record_name for messages. read accepts a JSON object by key or an array by position, and
 * write emits the fields in declared order. EnumTexts maps Colour to and from its texts.
 * parse_strict throws AppError on a byte order mark, trailing text, duplicate keys or excessive
 * nesting. parse_reporting_duplicates lists duplicate keys with their paths instead of failing on
 * them.
 */
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/json_record.hpp"
#include "core/json_strict.hpp"

namespace orvu::json {
namespace {

enum class Colour { Red, Green, Blue };

struct Inner {
  std::int64_t n = 0;
  static constexpr std::string_view record_name = "Inner";
  static constexpr auto fields() { return std::tuple{required("n", &Inner::n)}; }
};

struct Sample {
  std::string name;
  std::vector<Inner> items;
  Colour colour = Colour::Red;
  std::optional<std::string> note;
  bool flag = true;
  static constexpr std::string_view record_name = "Sample";
  static constexpr auto fields() {
    using R = Sample;
    return std::tuple{required("name", &R::name), required("items", &R::items),
                      required("colour", &R::colour), optional("note", &R::note),
                      optional("flag", &R::flag)};
  }
};

}  // namespace

// Declared in orvu::json itself, where the EnumTexts template lives. read and write use this table
// to turn each Colour into its lowercase text and back; an unlisted text is reported with all
// three listed texts.
template <>
struct EnumTexts<Colour> {
  static constexpr std::array<std::pair<std::string_view, Colour>, 3> values{
      {{"red", Colour::Red}, {"green", Colour::Green}, {"blue", Colour::Blue}}};
};

namespace {

// Returns the message of a failed read, taken from what() for a ReadError and from detail() for an
// AppError, or an empty string when the read succeeds.
std::string read_error(std::string_view text) {
  try {
    read<Sample>(parse_strict(text));
  } catch (const ReadError& e) {
    return e.what();
  } catch (const AppError& e) {
    return e.detail();
  }
  return "";
}

// The object form skips the unknown key "extra". The array form fills the five fields by position,
// in declared order.
TEST(JsonRecord, ReadsObjectAndArrayForms) {
  auto a =
      read<Sample>(parse_strict(R"({"name":"x","items":[{"n":2}],"colour":"blue","extra":1})"));
  EXPECT_EQ(a.name, "x");
  ASSERT_EQ(a.items.size(), 1u);
  EXPECT_EQ(a.items[0].n, 2);
  EXPECT_EQ(a.colour, Colour::Blue);
  EXPECT_FALSE(a.note.has_value());
  EXPECT_TRUE(a.flag);  // absent optional keeps its initial value

  auto b = read<Sample>(parse_strict(R"(["y",[],"green","hello",false])"));
  EXPECT_EQ(b.name, "y");
  EXPECT_EQ(b.note, "hello");
  EXPECT_FALSE(b.flag);
}

TEST(JsonRecord, ReaderMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  // An array shorter than the five declared fields reports its own length and the expected five.
  // An array with too many elements reports the length it has reached, here 6.
  const Case cases[] = {
      {R"({"items":[],"colour":"red"})", "missing field `name`"},
      {R"({"name":"a","name":"b","items":[],"colour":"red"})", "duplicate field `name`"},
      {R"(["a",[]])", "invalid length 2, expected struct Sample with 5 elements"},
      {R"(["a",[],"red",null,true,1])", "invalid length 6, expected fewer elements in array"},
      {R"({"name":"a","items":[],"colour":"RED"})",
       "unknown variant `RED`, expected one of `red`, `green`, `blue`"},
      {R"({"name":5,"items":[],"colour":"red"})", "invalid type: integer `5`, expected a string"},
      {R"({"name":"a","items":{},"colour":"red"})", "invalid type: map, expected a sequence"},
      {R"({"name":"a","items":[{"n":1.5}],"colour":"red"})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"name":"a","items":[],"colour":"red","flag":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"("text")", "invalid type: string \"text\", expected struct Sample"},
      {R"(null)", "invalid type: null, expected struct Sample"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(JsonRecord, WritesFieldsInDeclaredOrder) {
  Sample s;
  s.name = "n";
  s.items = {Inner{7}};
  s.colour = Colour::Green;
  // The absent note is written as null and flag keeps its initial true, in the same order that
  // fields() declares.
  EXPECT_EQ(write(s).dump(),
            R"({"name":"n","items":[{"n":7}],"colour":"green","note":null,"flag":true})");
}

TEST(JsonStrict, RefusesBomTrailingTextAndDuplicates) {
  EXPECT_THROW(parse_strict("\xEF\xBB\xBF{}"), AppError);
  EXPECT_THROW(parse_strict("{} x"), AppError);
  EXPECT_THROW(parse_strict(R"({"a":{"b":1,"b":2}})"), AppError);
  // The duplicate sits in the object reached through "args" then "args". The path lists the keys
  // from the top down to the object that holds the repeated key.
  auto lenient = parse_reporting_duplicates(R"({"args":{"args":{"sql":"a","sql":"b"}}})");
  ASSERT_EQ(lenient.duplicates.size(), 1u);
  EXPECT_EQ(lenient.duplicates[0].key, "sql");
  EXPECT_EQ(lenient.duplicates[0].path, (std::vector<std::string>{"args", "args"}));
}

// Duplicates are found in small and in many-keyed objects, and in objects that follow a closed
// sibling at the same depth (whose keys must not count), with the path of keys above them.
TEST(JsonStrict, DuplicatesInObjectsOfEverySize) {
  // many holds 100 keys, k0 to k99, and a trailing comma. Both duplicate texts are built from it
  // before that comma becomes the closing brace, so each holds 101 keys with k70 or k3 repeated.
  std::string many = "{";
  for (int i = 0; i < 100; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  std::string dup_late = many + "\"k70\":0}";
  std::string dup_early = many + "\"k3\":0}";
  many.back() = '}';
  EXPECT_NO_THROW(parse_strict(many));
  for (const std::string& text : {dup_late, dup_early}) {
    auto lenient = parse_reporting_duplicates(R"({"a":[1,{"b":)" + text + "}]}");
    ASSERT_EQ(lenient.duplicates.size(), 1u);
    // The array element on the way contributes an empty string to the path.
    EXPECT_EQ(lenient.duplicates[0].path, (std::vector<std::string>{"a", "", "b"}));
  }
  // Equal keys in separate sibling objects are not duplicates.
  EXPECT_NO_THROW(parse_strict(R"([{"x":1,"y":2},{"x":1,"y":2}])"));
  EXPECT_NO_THROW(parse_strict("[" + many + "," + many + "]"));
  // p is closed before q opens, so its x must not count. The only duplicate reported is in q.
  auto lenient = parse_reporting_duplicates(R"({"p":{"x":1},"q":{"x":1,"x":2}})");
  ASSERT_EQ(lenient.duplicates.size(), 1u);
  EXPECT_EQ(lenient.duplicates[0].key, "x");
  EXPECT_EQ(lenient.duplicates[0].path, (std::vector<std::string>{"q"}));
}

// Deep nesting is refused with its position instead of exhausting the stack later; brackets
// inside strings do not count.
TEST(JsonStrict, NestingDeeperThanTheLimitIsRefused) {
  auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  // Exactly MAX_NESTING levels are accepted, and brackets inside a string value add no depth.
  EXPECT_NO_THROW(parse_strict(nested(MAX_NESTING, "[", "]")));
  EXPECT_NO_THROW(parse_strict(R"({"s":")" + std::string(1000, '[') + R"("})"));
  try {
    parse_strict(nested(MAX_NESTING + 1, "[", "]"));
    ADD_FAILURE() << "accepted";
  } catch (const AppError& e) {
    // Column 129 is the first bracket past the limit, which places MAX_NESTING at 128
    // single-character brackets.
    EXPECT_EQ(e.detail(), "recursion limit exceeded at line 1 column 129");
  }
  // Far deeper input (the size that ended the process) fails the same way, in every reader.
  const std::string deep = R"({"id":1,"cmd":"x","args":)" + nested(60'000, "{\"a\":", "}") + "}";
  EXPECT_THROW(parse_strict(deep), AppError);
  EXPECT_THROW(parse_reporting_duplicates(deep), AppError);
}

}  // namespace
}  // namespace orvu::json
