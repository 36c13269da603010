/*
 * Pins down the CSV dialect from both sides. Tables of input text are run through `read_all`,
 * which flattens the reader's results into `Item` values that compare whole: cells, start line and
 * error text. Malformed input sits in the same tables as good input, so a case also shows where
 * reading resumes after a rejected record. A second group compares the reader with Python's csv
 * module, and the writer is checked by exact text, by predicted size and by reading its output
 * back.
 */
#include "core/import/csv.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/run_command.h"
#include "testing/temp_dir.h"

namespace kitewharf::import {
namespace {

// What the reader made of a whole input: each record's cells, or "error: <message>".
struct Item {
  std::vector<std::string> cells;
  std::size_t line = 0;
  // Empty means the record was accepted. A rejected record has a message here and no cells.
  std::string error;
  friend bool operator==(const Item&, const Item&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `Item`. PrintToString quotes and escapes the cells, which keeps a CR or LF visible in a failure
// message.
void PrintTo(const Item& item, std::ostream* os) {
  *os << "{line " << item.line << ": ";
  if (!item.error.empty()) *os << "error " << item.error;
  for (const auto& cell : item.cells) *os << ::testing::PrintToString(cell) << " ";
  *os << "}";
}

std::vector<Item> read_all(std::string_view text) {
  std::vector<Item> out;
  CsvReader reader(text);
  // Two layers are unpacked: an empty optional ends the input, while an error inside a present
  // result is one rejected record and the loop carries on after it.
  while (auto next = reader.next()) {
    Item item;
    if (*next) {
      item.line = (*next)->line;
      // CsvText and std::string differ in allocator, so each cell is converted through a string
      // view. That constructor is explicit: emplace_back accepts it, push_back would not.
      for (const auto& cell : (*next)->cells) item.cells.emplace_back(cell);
    } else {
      item.line = next->error().line;
      item.error = next->error().message;
    }
    out.push_back(std::move(item));
  }
  return out;
}

Item rec(std::size_t line, std::vector<std::string> cells) { return Item{std::move(cells), line, ""}; }
Item err(std::size_t line, std::string message) { return Item{{}, line, std::move(message)}; }

TEST(CsvReader, Dialect) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::vector<Item> want;
  };
  const Case cases[] = {
      {"empty input", "", {}},
      {"only blank lines", "\r\n\n\r", {}},
      {"byte-order mark alone", "\xEF\xBB\xBF", {}},
      {"no final line break", "a,b", {rec(1, {"a", "b"})}},
      {"LF, CRLF and CR all end records",
       "a\nb\r\nc\rd",
       {rec(1, {"a"}), rec(2, {"b"}), rec(3, {"c"}), rec(4, {"d"})}},
      {"blank lines are skipped but counted", "a\r\n\r\n\nb\r\n", {rec(1, {"a"}), rec(4, {"b"})}},
      {"byte-order mark skipped only at the very start",
       "\xEF\xBB\xBFtitle,x\n\xEF\xBB\xBFy\n",
       {rec(1, {"title", "x"}), rec(2, {"\xEF\xBB\xBFy"})}},
      {"quoted comma, doubled quote, empty quoted",
       "\"a,b\",\"say \"\"hi\"\"\",\"\",\"\"\"\"\n",
       {rec(1, {"a,b", "say \"hi\"", "", "\""})}},
      {"line breaks inside quotes are content and advance the line",
       "\"one\r\ntwo\nthree\rfour\",x\nnext\n",
       {rec(1, {"one\r\ntwo\nthree\rfour", "x"}), rec(5, {"next"})}},
      {"empty cells and trailing separator", ",a,,\n", {rec(1, {"", "a", "", ""})}},
      {"a lone separator is two empty cells", ",\n", {rec(1, {"", ""})}},
      {"a quoted empty line is a record", "\"\"\n", {rec(1, {""})}},
      {"nothing is trimmed", "  a , b  \n", {rec(1, {"  a ", " b  "})}},
      {"ragged records",
       "a,b,c\nd\ne,f,g,h\n",
       {rec(1, {"a", "b", "c"}), rec(2, {"d"}), rec(3, {"e", "f", "g", "h"})}},
      {"NUL and multibyte text pass",
       std::string_view("\0\xc3\xa9\n", 4),
       {rec(1, {std::string("\0\xc3\xa9", 3)})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(c.text), c.want);
  }
}

TEST(CsvReader, LooseQuotesReadAsCommonReadersReadThem) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::vector<Item> want;
  };
  // Doubling has a meaning only inside quotes: in `b"c""d` the field began unquoted, so both
  // middle quotes stay and the following comma still separates.
  const Case cases[] = {
      {"a quote inside an unquoted field is a character",
       "title,notes\nTV,32\" screen\n",
       {rec(1, {"title", "notes"}), rec(2, {"TV", "32\" screen"})}},
      {"quotes in the middle and at the end of unquoted fields",
       "a,b\"c\"\"d,e\"\n",
       {rec(1, {"a", "b\"c\"\"d", "e\""})}},
      {"text after a closing quote belongs to the field",
       "ok\n\"ab\"c,\"d\"\nnext\n",
       {rec(1, {"ok"}), rec(2, {"abc", "d"}), rec(3, {"next"})}},
      {"after the closing quote, quotes are characters", "\"ab\"c\"d,e\n", {rec(1, {"abc\"d", "e"})}},
      {"a quoted field over two lines with text after it",
       "\"multi\nline\" x,y\nok\n",
       {rec(1, {"multi\nline x", "y"}), rec(3, {"ok"})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(c.text), c.want);
  }
}

TEST(CsvReader, MalformedRecordsNameFieldAndLineAndReadingGoesOn) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::vector<Item> want;
  };
  // In `"abc""` the last two quotes form one literal quote, so the field is still open when the
  // input ends. In the last case the unclosed second field swallows the rest, yet the single error
  // names field 1, whose bad byte comes first.
  const Case cases[] = {
      {"unclosed quote takes the rest of the input",
       "a\nx,\"never closed\nmore,lines\n",
       {rec(1, {"a"}), err(2, "unclosed quote in field 2 (line 2)")}},
      {"doubled quote at the end does not close",
       "\"abc\"\"",
       {err(1, "unclosed quote in field 1 (line 1)")}},
      {"unclosed quote after a loose one names its own field and line",
       "a\"b\nc,d,\"e\n",
       {rec(1, {"a\"b"}), err(2, "unclosed quote in field 3 (line 2)")}},
      {"invalid UTF-8 names its field",
       "a,\xff\xfe,c\nok\n",
       {err(1, "invalid UTF-8 in field 2 (line 1)"), rec(2, {"ok"})}},
      {"the first fault of a record is reported",
       "\xff,\"c\n",
       {err(1, "invalid UTF-8 in field 1 (line 1)")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(c.text), c.want);
  }
}

// Python's csv module (default dialect, not strict) is an independent reader of the same
// dialect: every file of a corpus of loose and tidy CSV gives the same cells in both. Python
// reports blank lines as empty rows, which are left out; unclosed quotes, where Python is
// lenient and we refuse, are not in the corpus.
TEST(CsvReader, SameCellsAsPythonCsv) {
  // A `""` line is a row with one empty cell, not an empty row, so it must appear on both sides.
  const std::vector<std::string> corpus = {
      "title,notes\nTV,32\" screen\n",
      "name,url,username,password\r\nMail,https://mail.example,ann,\"p,w\"\"x\"\r\n",
      "a,b\"c\"\"d,e\"\n\"ab\"c\"d,e\n",
      "\"ab\"cd,\"\",\"\"\"\"\n\n\n  x ,\" y \" z\n",
      "\"one\r\ntwo\nthree\rfour\",x\rnext\r\n\"multi\nline\" tail,y\n",
      "a,,\n,\n\"\"\n\"x\"\"\",\"\"\"y\"\n",
      "\xc3\xa9t\xc3\xa9,\"caf\xc3\xa9 \"\"noir\"\"\",\xe2\x82\xac\"5\n",
      "ragged\na,b,c,d\n\"q\"\"\"\"r\"s\"\",t",
  };
  kitewharf::testing::TempDir dir("kw-csv-corpus-");
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    // Binary mode keeps CR and LF bytes as written on any platform. The temporary stream closes at
    // the end of the statement, so the file is complete before Python opens it.
    std::ofstream(dir.path() / ("case" + std::to_string(i) + ".csv"), std::ios::binary) << corpus[i];
  }
  // `newline=""` stops Python from translating line ends, which would alter breaks inside quoted
  // cells. json.dumps escapes line breaks, so each file yields exactly one output line, in corpus
  // order.
  constexpr std::string_view kScript = R"(
import csv, json, sys
for i in range(int(sys.argv[2])):
    with open(f"{sys.argv[1]}/case{i}.csv", newline="", encoding="utf-8") as f:
        print(json.dumps([row for row in csv.reader(f) if row]))
)";
  const auto run = kitewharf::testing::run_python3(
      kScript, {"'" + dir.path().string() + "'", std::to_string(corpus.size())});
  ASSERT_EQ(run.exit_status, 0) << run.output;
  std::istringstream lines(run.output);
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    SCOPED_TRACE("case" + std::to_string(i));
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    std::vector<std::vector<std::string>> ours;
    for (const Item& item : read_all(corpus[i])) {
      EXPECT_EQ(item.error, "");
      ours.push_back(item.cells);
    }
    // Comparing parsed JSON ignores differences in spacing and escaping. Start lines are not
    // compared, as the script does not print them.
    EXPECT_EQ(nlohmann::json(ours), nlohmann::json::parse(line));
  }
}

TEST(CsvWriter, QuotesOnlyWhenNeeded) {
  struct Case {
    std::vector<std::string_view> fields;
    std::string want;
  };
  // No fields and one empty field both give a bare LF, which the reader skips as a blank line, so
  // neither reads back as a record.
  const Case cases[] = {
      {{}, "\n"},
      {{"a", "b"}, "a,b\n"},
      {{""}, "\n"},
      {{"", ""}, ",\n"},
      {{" lead", "trail "}, " lead,trail \n"},
      {{"a,b"}, "\"a,b\"\n"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\"\n"},
      {{"one\ntwo", "cr\r"}, "\"one\ntwo\",\"cr\r\"\n"},
      {{"=1+2", "+1", "-1", "@x"}, "=1+2,+1,-1,@x\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_csv_record(out, c.fields);
    EXPECT_EQ(out, c.want);
    // render_entries_csv reserves the sum of these sizes; too small a result would force a
    // reallocation and leave a copy of secrets in freed memory. For `say "hi"`: 8 characters, 2
    // doubled quotes, 2 enclosing quotes and the LF make 13.
    EXPECT_EQ(csv_record_size(c.fields), c.want.size());
  }
}

TEST(CsvWriter, WrittenFieldsReadBackUnchanged) {
  const std::vector<std::string_view> fields = {"plain",  "",   "a,b",      "\"",
                                                "x\r\ny", "\r", " q\"\"q ", "\xc3\xa9"};
  std::string text;
  append_csv_record(text, fields);
  // The second copy shows that the first ended cleanly: without its LF, the last cell would run
  // into "plain" and the count below would be 1.
  append_csv_record(text, fields);
  const auto items = read_all(text);
  ASSERT_EQ(items.size(), 2u);
  for (const auto& item : items) {
    ASSERT_TRUE(item.error.empty()) << item.error;
    EXPECT_EQ(item.cells, std::vector<std::string>(fields.begin(), fields.end()));
  }
}

}  // namespace
}  // namespace kitewharf::import
