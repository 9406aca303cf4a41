/*
 * Tests bind_tool, which wraps a typed C++ function in a ToolRunner that takes one JSON argument
 * object and matches its members by name to a list of required and optional parameters. The sample
 * function echoes its four parameters back as JSON, so each test can read from the result what
 * value the binding passed in. The cases cover defaults, refusal of unknown and missing members,
 * null arguments, and whole-number and flag conversion. They also check that a failed flag
 * conversion throws ToolArgumentError before the wrapped function runs.
 */
#include <gtest/gtest.h>

#include "tavro_agent/base/tool_args.h"

namespace tavro_agent::base {
namespace {

// An empty content is written as JSON null, which lets a test tell nullopt apart from a string.
Json sample(std::string path, int64_t limit, bool recursive, std::optional<std::string> content) {
  Json j = Json::object();
  j["path"] = path;
  j["limit"] = limit;
  j["recursive"] = recursive;
  j["content"] = content ? Json(*content) : Json(nullptr);
  return j;
}

// The parameter list follows the function's order: path has no default, and the other three do.
ToolRunner sample_runner() {
  return bind_tool("sample", sample,
                   {required("path"), optional("limit", 20), optional("recursive", false),
                    optional("content", "default")});
}

TEST(ToolArgs, PassesMembersByNameAndDefaultsTheRest) {
  auto run = sample_runner();
  // Member order in the object does not matter: limit comes first but still reaches the second
  // parameter.
  Json r = run(Json::parse(R"({"limit": 5, "path": "/x"})"));
  EXPECT_EQ(r["path"], "/x");
  EXPECT_EQ(r["limit"], 5);
  EXPECT_EQ(r["recursive"], false);
  EXPECT_EQ(r["content"], "default");
}

TEST(ToolArgs, RefusesUnknownMembersAndMissingRequiredOnesByName) {
  auto run = sample_runner();
  try {
    run(Json::parse(R"({"path": "/x", "limit": 5, "colour": 1})"));
    FAIL() << "expected an error";
  } catch (const ToolArgumentError& e) {
    EXPECT_NE(std::string(e.what()).find("'colour'"), std::string::npos) << e.what();
  }
  try {
    run(Json::parse(R"({"limit": 5})"));
    FAIL() << "expected an error";
  } catch (const ToolArgumentError& e) {
    EXPECT_NE(std::string(e.what()).find("'path'"), std::string::npos) << e.what();
  }
  // The arguments must be a JSON object, so an array is refused outright.
  EXPECT_THROW(run(Json::parse("[1]")), ToolArgumentError);
  EXPECT_THROW(run(nullptr), ToolArgumentError);  // null args: no arguments, path missing
}

TEST(ToolArgs, NullArgsMeanNoArguments) {
  // The unary plus turns the captureless lambda into a plain function pointer.
  auto run = bind_tool("noargs", +[](int64_t n) { return Json(n); }, {optional("n", 7)});
  EXPECT_EQ(run(nullptr), 7);
  EXPECT_EQ(run(Json::object()), 7);
}

TEST(ToolArgs, NullGivesNulloptToOptionalParametersAndTheDefaultToOthers) {
  auto run = sample_runner();
  // For an explicit null, limit, an int64_t, falls back to its default of 20. content, a
  // std::optional, receives nullopt and so comes back as null rather than "default".
  Json r = run(Json::parse(R"({"path": "/x", "limit": null, "content": null})"));
  EXPECT_EQ(r["limit"], 20);
  EXPECT_TRUE(r["content"].is_null());
}

TEST(ToolArgs, WholeNumberConversions) {
  struct Case {
    const char* json;
    int64_t expected;
  } ok[] = {{"5", 5}, {"-3", -3}, {"2.9", 2}, {"-2.9", -2}, {"\"12\"", 12}, {"\" 7 \"", 7},
            {"\"3.7\"", 3}, {"true", 1}, {"false", 0}, {"1e3", 1000}};
  // Numbers truncate toward zero (2.9 gives 2, -2.9 gives -2). Strings are trimmed and read the
  // same way, so " 7 " gives 7 and "3.7" gives 3. Booleans give 1 and 0, and 1e3 gives 1000.
  for (const auto& c : ok) EXPECT_EQ(to_whole_number(Json::parse(c.json), "n"), c.expected) << c.json;
  // Non-numeric text, empty text, arrays, objects and null are refused; the second argument names
  // the parameter for the message.
  for (const char* bad : {"\"abc\"", "\"\"", "\"1x\"", "[1]", "{}", "null"})
    EXPECT_THROW(to_whole_number(Json::parse(bad), "n"), ToolArgumentError) << bad;
}

TEST(ToolArgs, FlagsReadTextByItsMeaning) {
  auto run = sample_runner();
  struct Case {
    const char* json;
    bool expected;
  } cases[] = {
      {"true", true},       {"false", false},      {"1", true},          {"0", false},
      {"0.0", false},       {"-2", true},          {"null", false},      {"\"\"", false},
      {"\"false\"", false}, {"\" FALSE \"", false}, {"\"no\"", false},    {"\"No\"", false},
      {"\"0\"", false},     {"\"  \"", false},     {"\"true\"", true},   {"\"Yes\"", true},
      {"\"si\"", true},     {"\"S\u00cd\"", true}, {"\" s\u00ed \"", true}, {"\"1\"", true},
  };
  // Each case sets only recursive beside the required path. Text is read by meaning after trimming
  // and ignoring case, so " FALSE " and "No" are false while "Yes" and "SÍ" are true. Blank text
  // counts as false.
  for (const auto& c : cases) {
    Json args = Json::object();
    args["path"] = "p";
    args["recursive"] = Json::parse(c.json);
    EXPECT_EQ(run(args)["recursive"], c.expected) << c.json;
  }
}

TEST(ToolArgs, AFlagThatIsNoFlagIsRefusedByNameBeforeTheToolRuns) {
  // This is static so the captureless lambda can set it; it records whether the tool body ran.
  static bool ran = false;
  auto run = bind_tool("destroy", +[](bool recursive) {
    ran = true;
    return Json(recursive);
  }, {optional("recursive", false)});
  struct Case {
    const char* json;
    const char* shown;  ///< what the message quotes of the value
  } cases[] = {{"\"quizas\"", "'quizas'"}, {"\"falso\"", "'falso'"}, {"\"2\"", "'2'"},
               {"[]", "(lista)"},          {"[\"false\"]", "(lista)"}, {"{}", "(objeto)"}};
  // ran is reset for each case and checked after the throw, which shows the conversion failed
  // before the body ran. The message must name the parameter and show the value, quoting text and
  // describing lists and objects by kind.
  for (const auto& c : cases) {
    ran = false;
    try {
      run(Json::parse(std::string(R"({"recursive": )") + c.json + "}"));
      ADD_FAILURE() << "accepted " << c.json;
    } catch (const ToolArgumentError& e) {
      std::string what = e.what();
      EXPECT_NE(what.find("'recursive'"), std::string::npos) << what;
      EXPECT_NE(what.find(c.shown), std::string::npos) << what;
    }
    EXPECT_FALSE(ran) << c.json;
  }
}

}  // namespace
}  // namespace tavro_agent::base
