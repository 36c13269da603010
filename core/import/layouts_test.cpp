/*
 * Pins how CSV text in four import layouts becomes vault entries, and how entries are written back
 * as CSV in the generic layout. The import tests run literal bytes through parse_ok or error_text
 * and flatten the result with entries_of, so one comparison covers keys, values and their order. A
 * bad row leaves a message in errors and lets the rest through, while a bad header fails the whole
 * parse. The export tests wrap owned strings as rows of views with as_rows, render them and
 * compare the exact text, then feed rendered text back through the import.
 */
#include "core/import/layouts.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kitewharf::import {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The input fixtures start with this mark, so the parser has to drop it before reading the header.
// Left on, it would become part of the first column name.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kExportHeader = "title,username,password,url,notes,totp,category,tags\n";

// A file of `lines` joined by CRLF, with a byte-order mark in front.
std::string bom_crlf(std::initializer_list<std::string_view> lines) {
  // An empty item in `lines` still gets its CRLF, which is how the fixtures make a blank line.
  // Input built here always ends in a line break.
  std::string out(kBom);
  for (const auto line : lines) {
    out.append(line);
    out.append("\r\n");
  }
  return out;
}

// Copies the values out as plain strings, keeping the order of entries and of fields, so a
// comparison also fixes the field order a layout produces.
std::vector<Pairs> entries_of(const ParsedCsvImport& parsed) {
  std::vector<Pairs> out;
  for (const auto& entry : parsed.entries) {
    Pairs pairs;
    for (const auto& field : entry.fields) pairs.emplace_back(field.key, std::string(field.text()));
    out.push_back(std::move(pairs));
  }
  return out;
}

ParsedCsvImport parse_ok(ImportFormat format, std::string_view text) {
  auto parsed = parse_csv_import(format, text);
  // The message operand is evaluated only when the check fails, so error() is not called on a good
  // result. A failure does not stop the test; the empty import returned below lets the later
  // comparisons run.
  EXPECT_TRUE(parsed) << format_vault_error(parsed.error());
  return parsed ? std::move(*parsed) : ParsedCsvImport{};
}

std::string error_text(ImportFormat format, std::string_view text) {
  const auto parsed = parse_csv_import(format, text);
  return parsed ? std::string("<no error>") : format_vault_error(parsed.error());
}

TEST(CsvImportLayouts, GenericFixture) {
  const std::string text = bom_crlf({
      " Title ,USERNAME,password,url,notes,totp,category,tags",  // line 1
      "\"Bank, main\",alice,\"p\"\"w,d\",https://bank.example,\"line one\r\nline two\",JBFHX9CSUMMI2IFV,"
      "Finance,\" work; ; home ;\"",  // lines 2-3, row 2
      "",                             // line 4: not a record
      "Mail , bob ,s3cret,,,,,",      // line 5, row 3
      " , ,\t",                       // row 4: only blanks
      "\xff,a,b",                     // row 5: malformed
      ",,only-a-password",            // row 6: no title in the row is fine
      "Short",                        // row 7: shorter than the header
      "Long,u,p,,,,,,extra,cells",    // row 8: longer than the header
      "Tagless,,,,,,,\" ;; ; \"",     // row 9
  });
  const auto parsed = parse_ok(ImportFormat::GenericCsv, text);
  // Six entries come from the eight records after the header. Cells are trimmed. Tags are split at
  // semicolons, rid of blank parts and joined again: " work; ; home ;" gives "work;home", and " ;;
  // ; " gives no tags field at all. Cells missing from a short row count as empty, and cells
  // beyond the header are dropped.
  const std::vector<Pairs> want = {
      {{"title", "Bank, main"},
       {"username", "alice"},
       {"password", "p\"w,d"},
       {"url", "https://bank.example"},
       {"notes", "line one\r\nline two"},
       {"totp_secret", "JBFHX9CSUMMI2IFV"},
       {"category", "Finance"},
       {"tags", "work;home"}},
      {{"title", "Mail"}, {"username", "bob"}, {"password", "s3cret"}},
      {{"password", "only-a-password"}},
      {{"title", "Short"}},
      {{"title", "Long"}, {"username", "u"}, {"password", "p"}},
      {{"title", "Tagless"}},
  };
  EXPECT_EQ(entries_of(parsed), want);
  EXPECT_EQ(parsed.errors,
            (std::vector<std::string>{"row 4: empty", "row 5: invalid UTF-8 in field 1 (line 7)"}));
  EXPECT_EQ(parsed.skipped, 0u);
}

TEST(CsvImportLayouts, BitwardenFixture) {
  const std::string text = bom_crlf({
      "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp,"
      "totp",
      "Social,1,login,\"Twitter, personal\",\"said "
      "\"\"hi\"\"\r\nbye\",,0,https://twitter.example,tw,\"pa,ss\","
      "otpauth://totp/x?secret=ABC,IGNORED",
      ",,note,Recipe,\"only notes\",,0,,,,,",
      ",,,,,,,,,,,SOLE-TOTP-COLUMN",  // "totp" is not a Bitwarden column: nothing read
  });
  const auto parsed = parse_ok(ImportFormat::BitwardenCsv, text);
  // Fields come out in the layout's own order, not in the file's: folder is the first column, yet
  // category is the last field. The type cell does not filter rows here, so the note is imported
  // beside the login.
  const std::vector<Pairs> want = {
      {{"title", "Twitter, personal"},
       {"username", "tw"},
       {"password", "pa,ss"},
       {"url", "https://twitter.example"},
       {"notes", "said \"hi\"\r\nbye"},
       {"totp_secret", "otpauth://totp/x?secret=ABC"},
       {"category", "Social"}},
      {{"title", "Recipe"}, {"notes", "only notes"}},
  };
  EXPECT_EQ(entries_of(parsed), want);
  EXPECT_EQ(parsed.errors, (std::vector<std::string>{"row 4: empty"}));
}

TEST(CsvImportLayouts, KeepassFixture) {
  const std::string text = bom_crlf({
      "\"Group\",\"Title\",\"Username\",\"Password\",\"URL\",\"Notes\",\"TOTP\",\"Last Modified\"",
      "\"Root/Work\",\"VPN, office\",\"kim\",\"q\"\"uote\",\"https://vpn.example\",\"two\r\nlines\","
      "\"otpauth://totp/vpn?secret=JBSW\",\"2024-01-01\"",
      "\"\",\"   \",\"\",\"\",\"\",\"\",\"\",\"2024-01-02\"",
  });
  const auto parsed = parse_ok(ImportFormat::KeepassCsv, text);
  // Here category comes before totp_secret, the reverse of the generic order, and the exact
  // comparison makes that part of the contract.
  const std::vector<Pairs> want = {
      {{"title", "VPN, office"},
       {"username", "kim"},
       {"password", "q\"uote"},
       {"url", "https://vpn.example"},
       {"notes", "two\r\nlines"},
       {"category", "Root/Work"},
       {"totp_secret", "otpauth://totp/vpn?secret=JBSW"}},
  };
  EXPECT_EQ(entries_of(parsed), want);
  // Emptiness is judged on the columns the layout reads, after trimming. The title of three blanks
  // trims to nothing and the last-modified date is not read, so the row counts as empty.
  EXPECT_EQ(parsed.errors, (std::vector<std::string>{"row 3: empty"}));
}

TEST(CsvImportLayouts, OnepasswordFixture) {
  const std::string text = bom_crlf({
      "Title,Website,URL,Username,Password,notesPlain,Type,Tags,OTPAuth",
      "\"Shop, online\",https://site.example,https://url.example,sam,\"x\"\"y\",\"a\r\nb\",Login,\"a; "
      "b\",otp",
      "Router,https://only-website.example,,admin,pw,,\" SERVER \",,",  // url cell empty: no fall-back
      "Passport,,,,,,Identity,,",                                       // skipped, no error
      "  ,,,,,,login,,",                                                // missing title
      "Wifi,,,,key,,,,",                                                // empty type accepted
      "Note,,,,,,secure note,,",                                        // skipped
      "Key,,,,k,,PASSWORD,,",
  });
  const auto parsed = parse_ok(ImportFormat::OnepasswordCsv, text);
  // Type is compared after trimming and without regard to case: " SERVER " and "PASSWORD" pass
  // like "Login". Tags stay as written, "a; b", where the generic layout would give "a;b". The
  // OTPAuth cell of the first row yields no field.
  const std::vector<Pairs> want = {
      {{"title", "Shop, online"},
       {"username", "sam"},
       {"password", "x\"y"},
       {"url", "https://url.example"},
       {"notes", "a\r\nb"},
       {"tags", "a; b"}},
      {{"title", "Router"}, {"username", "admin"}, {"password", "pw"}},
      {{"title", "Wifi"}, {"password", "key"}},
      {{"title", "Key"}, {"password", "k"}},
  };
  EXPECT_EQ(entries_of(parsed), want);
  // Rows 4 and 7 are left out for their type and show up in the skipped count alone, but they
  // still advance the numbering, so the untitled login is row 5.
  EXPECT_EQ(parsed.errors, (std::vector<std::string>{"row 5: missing title"}));
  EXPECT_EQ(parsed.skipped, 2u);
}

TEST(CsvImportLayouts, OnepasswordColumnChoice) {
  struct Case {
    std::string_view name;
    std::string_view text;
    Pairs want;
  };
  // Columns are picked from the header by rank, not by position: in the third case notesplain
  // stands first, yet "n" from notes is taken. With both urls and website present, urls wins.
  const Case cases[] = {
      {"urls when there is no url",
       "title,urls,website,notes\nT,u1,w1,n\n",
       {{"title", "T"}, {"url", "u1"}, {"notes", "n"}}},
      {"website last",
       "title,website,notesplain\nT,w1,np\n",
       {{"title", "T"}, {"url", "w1"}, {"notes", "np"}}},
      {"notes before notesplain", "title,notesplain,notes\nT,np,n\n", {{"title", "T"}, {"notes", "n"}}},
      {"neither column: never read", "title,link,memo\nT,l,m\n", {{"title", "T"}}},
      {"no one-time-password or category column", "title,totp,category\nT,otp,cat\n", {{"title", "T"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entries_of(parse_ok(ImportFormat::OnepasswordCsv, c.text)), std::vector<Pairs>{c.want});
  }
}

TEST(CsvImportLayouts, WholeInputFailures) {
  using F = ImportFormat;
  struct Case {
    F format;
    std::string_view text;
    std::string want;
  };
  const Case cases[] = {
      {F::GenericCsv, "", "serialization error: generic csv: empty input"},
      {F::GenericCsv, "\r\n\n", "serialization error: generic csv: empty input"},
      {F::GenericCsv, "\xEF\xBB\xBF", "serialization error: generic csv: empty input"},
      {F::BitwardenCsv, "", "serialization error: bitwarden csv: header must include 'name'"},
      {F::KeepassCsv, "\n", "serialization error: keepass csv: header must include 'title'"},
      {F::OnepasswordCsv, "", "serialization error: 1password csv: header must include 'title'"},
      {F::GenericCsv, "name,username\nx,y\n",
       "serialization error: generic csv: header must include 'title'"},
      {F::GenericCsv, "titles,ti tle\n", "serialization error: generic csv: header must include 'title'"},
      {F::BitwardenCsv, "title,login_username\n",
       "serialization error: bitwarden csv: header must include 'name'"},
      {F::KeepassCsv, "name\n", "serialization error: keepass csv: header must include 'title'"},
      {F::OnepasswordCsv, "name\n", "serialization error: 1password csv: header must include 'title'"},
      {F::GenericCsv, "title,\"open\nrest\n",
       "serialization error: csv header: unclosed quote in field 2 (line 1)"},
      // Text after a closing quote joins the field: the header names "namex", not "name".
      {F::BitwardenCsv, "\"name\"x,login_username\n",
       "serialization error: bitwarden csv: header must include 'name'"},
      {F::KeepassCsv, "\"title\"x\n", "serialization error: keepass csv: header must include 'title'"},
      {F::OnepasswordCsv, "\n\ntitle,\xff\n",
       "serialization error: 1password header: invalid UTF-8 in field 2 (line 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(import_format_name(c.format)) + " " +
                 ::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(error_text(c.format, c.text), c.want);
  }
}

TEST(CsvImportLayouts, HeaderRulesAndRowNumbers) {
  // Only the header: nothing, in every layout.
  for (const auto format : {ImportFormat::GenericCsv, ImportFormat::BitwardenCsv, ImportFormat::KeepassCsv,
                            ImportFormat::OnepasswordCsv}) {
    // This header has both a title and a name column, so the one text meets the requirement of all
    // four layouts.
    const auto parsed = parse_ok(format, "title,name\r\n");
    EXPECT_TRUE(parsed.entries.empty());
    EXPECT_TRUE(parsed.errors.empty());
    EXPECT_EQ(parsed.skipped, 0u);
  }
  // Repeated title column: the later one is read.
  EXPECT_EQ(entries_of(parse_ok(ImportFormat::GenericCsv, "title,TITLE \nfirst,second\n")),
            (std::vector<Pairs>{{{"title", "second"}}}));
  // A generic one-time-password column named "totp_secret" is not read.
  EXPECT_EQ(entries_of(parse_ok(ImportFormat::GenericCsv, "title,totp_secret\nT,SECRET\n")),
            (std::vector<Pairs>{{{"title", "T"}}}));
  // Rows count records: a quoted line break and blank lines do not advance the number; a
  // rejected record does.
  const auto parsed = parse_ok(ImportFormat::KeepassCsv,
                               "title,notes\n\"a\",\"x\ny\"\n\n\n,\n\"b\"c\n,\xc3\x28\n \n\"open\n");
  EXPECT_EQ(parsed.errors,
            (std::vector<std::string>{"row 3: empty", "row 5: invalid UTF-8 in field 2 (line 8)",
                                      "row 6: empty", "row 7: unclosed quote in field 1 (line 10)"}));
  EXPECT_EQ(entries_of(parsed), (std::vector<Pairs>{{{"title", "a"}, {"notes", "x\ny"}}, {{"title", "bc"}}}));
}

TEST(CsvImportLayouts, ImportedValuesAreHeldAsRegisteredSecrets) {
  const auto parsed = parse_ok(ImportFormat::GenericCsv, "title,password\nT,hunter2\n");
  ASSERT_EQ(parsed.entries.size(), 1u);
  const auto* password = parsed.entries[0].find("password");
  ASSERT_NE(password, nullptr);
  EXPECT_EQ(password->text(), "hunter2");
  EXPECT_TRUE(password->value.registration().registered());
  // Looked up by the pointer to the bytes the entry now holds, so a registration left on some
  // earlier buffer would not satisfy this, nor would a second one for the same buffer.
  EXPECT_EQ(crypto::SecretRegistry::instance().count(password->value.data()), 1u);
}

// Export rows as views over owned strings.
struct OwnedRow {
  std::vector<std::pair<std::string, std::string>> fields;
};
// The views point into `owned`, which must outlive the returned rows and stay unchanged while they
// are in use.
std::vector<CsvExportRow> as_rows(const std::vector<OwnedRow>& owned) {
  std::vector<CsvExportRow> rows;
  for (const auto& row : owned) {
    CsvExportRow out;
    // Bound by reference so that data() points at the strings in `owned`; a copy would be gone at
    // the end of each step and leave the view dangling.
    for (const auto& [key, value] : row.fields) {
      out.push_back({key, {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()}});
    }
    rows.push_back(std::move(out));
  }
  return rows;
}
std::vector<CsvExportRow> as_rows(const ParsedCsvImport& parsed) {
  std::vector<CsvExportRow> rows;
  for (const auto& entry : parsed.entries) {
    CsvExportRow out;
    for (const auto& field : entry.fields) out.push_back({field.key, field.value.span()});
    rows.push_back(std::move(out));
  }
  return rows;
}

TEST(CsvExport, Rendering) {
  struct Case {
    std::string_view name;
    std::vector<OwnedRow> rows;
    std::string want;
  };
  // In the quoting case the password a,"b becomes "a,""b": the cell is wrapped in quotes and the
  // inner quote doubled. The HYPERLINK title is quoted for the quotes inside it, not for its
  // leading sign, as the bare +1 and -2 beside it show. In the invalid password case the first
  // field with a key is chosen before its bytes are checked, so the later valid one is not tried.
  const Case cases[] = {
      {"no rows: the header alone", {}, std::string(kExportHeader)},
      {"columns in header order whatever the field order; totp from totp_secret",
       {{{{"tags", "a;b"},
          {"totp_secret", "JBSW"},
          {"notes", "n"},
          {"title", "T"},
          {"password", "p"},
          {"category", "c"},
          {"url", "u"},
          {"username", "n1"}}}},
       std::string(kExportHeader) + "T,n1,p,u,n,JBSW,c,a;b\n"},
      {"missing fields are empty; other keys ignored; a field named totp is not the totp column",
       {{{{"title", "T"}, {"totp", "X"}, {"favorite", "1"}}}},
       std::string(kExportHeader) + "T,,,,,,,\n"},
      {"the first field with a key wins",
       {{{{"title", "first"}, {"title", "second"}}}},
       std::string(kExportHeader) + "first,,,,,,,\n"},
      {"not UTF-8: empty cell, even with a later valid duplicate",
       {{{{"title", "T"}, {"password", "\xff\xfe"}, {"password", "ok"}}}},
       std::string(kExportHeader) + "T,,,,,,,\n"},
      {"quoting: line break, comma, quote; a leading blank stays unquoted",
       {{{{"title", " lead"}, {"notes", "one\ntwo"}, {"password", "a,\"b"}}}},
       std::string(kExportHeader) + " lead,,\"a,\"\"b\",,\"one\ntwo\",,,\n"},
      {"cells beginning with = + - @ are written as they are",
       {{{{"title", "=HYPERLINK(\"x\")"}, {"username", "+1"}, {"password", "-2"}, {"url", "@SUM(A1)"}}}},
       std::string(kExportHeader) + "\"=HYPERLINK(\"\"x\"\")\",+1,-2,@SUM(A1),,,,\n"},
      {"rows in the order given",
       {{{{"title", "b"}}}, {{{"title", "a"}}}},
       std::string(kExportHeader) + "b,,,,,,,\na,,,,,,,\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_entries_csv(as_rows(c.rows)), c.want);
  }
}

TEST(CsvExport, GenericRoundTripGivesBackTheSameEntries) {
  // The second row has no title, which the generic layout accepts, and gives its fields out of
  // column order. The third holds two- and four-byte UTF-8 sequences, which must come back byte
  // for byte.
  const std::vector<OwnedRow> owned = {
      {{{"title", "Bank, main"},
        {"username", "alice"},
        {"password", "p\"w,d ="},
        {"url", "https://bank.example/?a=1&b=2"},
        {"notes", "line one\r\nline two\rthree\n"},
        {"totp_secret", "JBFHX9CSUMMI2IFV"},
        {"category", "Finance"},
        {"tags", "work;home"}}},
      {{{"password", "=cmd|' /C calc'!A0"}, {"notes", "@SUM(1+1)"}, {"username", "-x"}, {"url", "+y"}}},
      {{{"title", "\xc3\x89t\xc3\xa9 \xf0\x9f\x94\x91"}, {"tags", "solo"}}},
  };
  const std::string text = render_entries_csv(as_rows(owned));
  const auto parsed = parse_ok(ImportFormat::GenericCsv, text);
  EXPECT_TRUE(parsed.errors.empty());

  // Back in the generic column order, every field as given.
  const std::vector<Pairs> want = {
      {{"title", "Bank, main"},
       {"username", "alice"},
       {"password", "p\"w,d ="},
       {"url", "https://bank.example/?a=1&b=2"},
       {"notes", "line one\r\nline two\rthree"},  // trimmed at both ends on import
       {"totp_secret", "JBFHX9CSUMMI2IFV"},
       {"category", "Finance"},
       {"tags", "work;home"}},
      {{"username", "-x"}, {"password", "=cmd|' /C calc'!A0"}, {"url", "+y"}, {"notes", "@SUM(1+1)"}},
      {{"title", "\xc3\x89t\xc3\xa9 \xf0\x9f\x94\x91"}, {"tags", "solo"}},
  };
  EXPECT_EQ(entries_of(parsed), want);

  // Rendering an import and reading it back is a fixed point.
  const std::string once = render_entries_csv(as_rows(parsed));
  EXPECT_EQ(render_entries_csv(as_rows(parse_ok(ImportFormat::GenericCsv, once))), once);
  // The empty export reads back as no entries.
  const auto empty = parse_ok(ImportFormat::GenericCsv, render_entries_csv({}));
  // No rows render as the header alone, which the import takes as a file without entries; wholly
  // empty text would fail instead.
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_TRUE(empty.errors.empty());
}

TEST(CsvFormats, NamesArgumentsAndExportability) {
  using F = ImportFormat;
  struct Case {
    std::string_view argument;
    F format;
    std::string_view name;
    std::string export_error;  // empty: exportable
  };
  const Case cases[] = {
      {"generic_csv", F::GenericCsv, "GenericCsv", ""},
      {"bitwarden_csv", F::BitwardenCsv, "BitwardenCsv",
       "serialization error: format BitwardenCsv is import-only"},
      {"keepass_csv", F::KeepassCsv, "KeepassCsv", "serialization error: format KeepassCsv is import-only"},
      {"onepassword_csv", F::OnepasswordCsv, "OnepasswordCsv",
       "serialization error: format OnepasswordCsv is import-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(import_format_from_argument(c.argument), c.format);
    EXPECT_EQ(import_format_name(c.format), c.name);
    const auto status = check_exportable(c.format);
    // A success is turned into an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(status ? std::string() : format_vault_error(status.error()), c.export_error);
  }
  // The match is exact: a capital letter, a leading space or a missing suffix is enough for an
  // argument to be turned down.
  for (const auto bad : {"Generic_csv", " generic_csv", "generic", "1password_csv", ""}) {
    EXPECT_EQ(import_format_from_argument(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace kitewharf::import
