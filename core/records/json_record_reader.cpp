/*
 * Turns JSON text, or an already parsed value, into a flat list of tokens, then lets typed read
 * calls walk that list with a cursor. Text goes through the library's SAX parser, whose events a
 * builder records with end offsets; a syntax error becomes the last token, so it surfaces only
 * when the cursor or a skip reaches it. Typed reads look at the current token, check kind and
 * range, note its end in last_end_ and then advance. Record reading is layered on those calls. The
 * closing functions go the other way and write a JSON value as compact text.
 */
#include "core/records/json_record_reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>

#include <strings.h>

#include "core/crypto/secret.h"

namespace kitewharf::records {

using Kind = JsonToken::Kind;

namespace {

// Gives the shortest text that reads back as the same double, and adds ".0" when that text looks
// like an integer: 3 becomes "3.0", while 1e+30 stays as it is. The search for 'n' or 'i' keeps
// "nan" and "inf" from getting the suffix.
std::string format_float(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  if (text.find_first_of(".e") == std::string::npos && text.find_first_of("ni") == std::string::npos)
    text += ".0";
  return text;
}

// Words a token for "invalid type" and "invalid value" messages. Numbers and booleans are quoted,
// but a string is named only by its kind, so its content never gets into an error text.
std::string describe_token(const JsonToken& token) {
  switch (token.kind) {
    case Kind::Null:
      return "null";
    case Kind::False:
      return "boolean `false`";
    case Kind::True:
      return "boolean `true`";
    case Kind::Integer:
      return "integer `" + std::to_string(token.integer) + "`";
    case Kind::Unsigned:
      return "integer `" + std::to_string(token.unsigned_integer) + "`";
    case Kind::Float:
      return "floating point `" + format_float(token.number) + "`";
    case Kind::String:
      return "string";
    case Kind::BeginArray:
      return "sequence";
    case Kind::BeginObject:
      return "map";
    default:
      return "end of value";
  }
}

bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Inside a byte run: the offset just past the digits starting at `offset`, and the offset of
// the next element's first digit after the one ending at `offset` (past white space and the
// comma). The run holds only elements the parser accepted, so the text is well formed.
std::size_t digits_end(std::string_view text, std::size_t offset) {
  while (offset < text.size() && is_digit(text[offset])) ++offset;
  return offset;
}
std::size_t next_element_start(std::string_view text, std::size_t offset) {
  while (offset < text.size() && (is_json_whitespace(text[offset]) || text[offset] == ',')) ++offset;
  return offset;
}
// Expects the digits of a value from 0 to 255, which is the condition for an element to join a
// byte run; the final cast therefore loses nothing. "207" builds up as 2, 20, 207.
std::uint8_t digits_value(std::string_view text, std::size_t start, std::size_t end) {
  unsigned value = 0;
  for (std::size_t i = start; i < end; ++i) value = value * 10 + static_cast<unsigned>(text[i] - '0');
  return static_cast<std::uint8_t>(value);
}

// The reader's texts for the parser's syntax errors, chosen from what the parser says
// went wrong (its own message is never passed on: it quotes the input).
std::string syntax_message(const std::string& what, std::string_view text, std::size_t position) {
  const auto has = [&what](const char* words) { return what.find(words) != std::string::npos; };
  // The order of these tests matters. The parser's message holds both the context ("while parsing
  // object key") and the cause, so the specific causes are tried before the contexts, and "missing
  // closing quote" before the more general "invalid string" that comes with it.
  if (has("number overflow")) return "number out of range";
  if (has("missing closing quote")) return "EOF while parsing a string";
  if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
  if (has("forbidden character after backslash") || has("must be followed by 4 hex digits"))
    return "invalid escape";
  if (has("surrogate")) return "lone leading surrogate in hex escape";
  if (has("ill-formed UTF-8")) return "invalid unicode code point";
  if (has("invalid string")) return "invalid string";
  if (has("invalid number")) return "invalid number";
  if (has("invalid literal")) {
    // A broken true/false/null is a bad identifier; any other stray character no value.
    std::size_t start = std::min(position, text.size());
    // With the text "trux" and position 4, start moves to 3 (the 'x') and then back over the
    // lower-case letters to 0, where 't' selects "expected ident". For a lone "?" it stays at 0
    // and gives "expected value".
    if (start > 0) --start;  // the character that broke the literal
    while (start > 0 && text[start - 1] >= 'a' && text[start - 1] <= 'z') --start;
    const char first = start < text.size() ? text[start] : '\0';
    return first == 't' || first == 'f' || first == 'n' ? "expected ident" : "expected value";
  }
  // The parser takes a NUL byte for the end of the input; only the real end is one here.
  const bool eof = has("unexpected end of input") && position >= text.size();
  // "while parsing object" is also the beginning of the key and separator contexts, so those two
  // must be tested first or they would get the comma-or-brace message.
  if (has("while parsing object key")) return eof ? "EOF while parsing an object" : "key must be a string";
  if (has("while parsing object separator")) return eof ? "EOF while parsing an object" : "expected `:`";
  if (has("while parsing object")) return eof ? "EOF while parsing an object" : "expected `,` or `}`";
  if (has("while parsing array")) return eof ? "EOF while parsing a list" : "expected `,` or `]`";
  return eof ? "EOF while parsing a value" : "expected value";
}

// Input iterator over the document that records how far the parser has read, so that
// every SAX event can be given the offset where its token ends.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The counters are held by pointer because the parser copies its iterators: every copy reports
  // into the same two variables, which belong to the Builder and must outlive the parse.
  CountingIterator(const char* position, const char* base, std::size_t* furthest, bool* saw_end)
      : position_(position), base_(base), furthest_(furthest), saw_end_(saw_end) {}
  reference operator*() const { return *position_; }
  CountingIterator& operator++() {
    // The count moves on advancing, not on reading, so it equals the number of characters
    // consumed, which is also the offset just past the last one.
    ++position_;
    *furthest_ = static_cast<std::size_t>(position_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  // The parser compares its position with the end before every read: equality means it
  // has reached the end of the input.
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    const bool same = a.position_ == b.position_;
    if (same) *a.saw_end_ = true;
    return same;
  }

 private:
  const char* position_;
  const char* base_;
  std::size_t* furthest_;
  bool* saw_end_;
};

}  // namespace

// ---- Tokenising ----------------------------------------------------------------------

class JsonReader::Builder {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  // Receives the parser's events and appends one token for each, except that small integers in an
  // array are merged into runs. A handler that returns false stops the parse. All containers are
  // held by reference, so tokens land directly in the reader being built.
  Builder(std::vector<JsonToken>& tokens, std::vector<std::string>& texts, std::vector<JsonByteRun>& runs,
          std::string_view text, std::size_t max_depth)
      : tokens_(tokens), texts_(texts), runs_(runs), text_(text), max_depth_(max_depth) {}

  std::size_t furthest = 0;  // characters the parser has read so far (CountingIterator)
  bool saw_end = false;      // whether it has tried to read past the end

  bool null() { return scalar(Kind::Null, furthest); }
  bool boolean(bool value) { return scalar(value ? Kind::True : Kind::False, furthest); }
  bool number_integer(number_integer_t value) {
    // The parser reports every number written with a minus sign here, "-0" as the integer 0.
    // Negative zero is no integer: it reads as the floating-point -0.0, so that an unsigned
    // field refuses it instead of taking it for 0.
    if (value == 0) return number_float(-0.0, string_t());
    JsonToken& token = push(Kind::Integer, number_end());
    token.integer = value;
    return true;
  }
  // Small values directly inside an array are stored as one token for a whole stretch of
  // neighbours, which keeps long byte arrays small. "[1, 2, 300, 4]" gives an array start, a run
  // of 2 beginning at offset 1, an Unsigned 300, a run of 1 beginning at offset 12, and the array
  // end.
  bool number_unsigned(number_unsigned_t value) {
    const std::size_t end = number_end();
    if (value <= 0xff && !open_.empty() && tokens_[open_.back()].kind == Kind::BeginArray) {
      // A token that is a run can only be the previous element of this same array: any
      // container between would have left its own closing token last.
      if (tokens_.back().kind == Kind::ByteRun) {
        ++runs_[tokens_.back().run].count;
        // The run's token always ends where its latest element ends, so a token that follows, or
        // an error placed after the run, gets the right offset.
        tokens_.back().end = end;
        return true;
      }
      // The parser calls this only for plain digits (no sign, fraction or exponent).
      std::size_t start = end;
      while (start > 0 && is_digit(text_[start - 1])) --start;
      // Only the first digit's offset and the count are kept. The values themselves are read again
      // from the text when the cursor gets there, so the text must stay unchanged for as long as
      // the tokens are in use.
      runs_.push_back(JsonByteRun{start, 1});
      JsonToken& token = push(Kind::ByteRun, end);
      token.run = runs_.size() - 1;
      return true;
    }
    JsonToken& token = push(Kind::Unsigned, end);
    token.unsigned_integer = value;
    return true;
  }
  bool number_float(number_float_t value, const string_t&) {
    JsonToken& token = push(Kind::Float, number_end());
    token.number = value;
    return true;
  }
  bool string(string_t& value) {
    JsonToken& token = push(Kind::String, furthest);
    token.text = add_text(std::move(value));
    return true;
  }
  bool binary(binary_t&) { return false; }  // not produced by the JSON parser
  bool key(string_t& value) {
    JsonToken& token = push(Kind::Key, furthest);
    token.text = add_text(std::move(value));
    return true;
  }
  bool start_object(std::size_t) { return open(Kind::BeginObject); }
  bool end_object() { return close(Kind::EndObject); }
  bool start_array(std::size_t) { return open(Kind::BeginArray); }
  bool end_array() { return close(Kind::EndArray); }
  // The position counts the characters read, including the offending one, and can lie past the end
  // of the text, hence the clamp. Used as an end offset, it makes the reported column that of the
  // offending character.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
    error_token(syntax_message(error.what(), text_, position), std::min(position, text_.size()));
    return false;
  }

  // Called after the parse: marks the end of the document's value.
  void finish_value() {
    // After an error the Error token must stay last, so no End token is added behind it.
    if (!tokens_.empty() && tokens_.back().kind == Kind::Error) return;
    push(Kind::End, tokens_.empty() ? 0 : tokens_.back().end);
  }

  void error_token(std::string message, std::size_t offset) {
    // The first error wins. A later report, such as one from the exception handler in parse, must
    // not replace or follow it.
    if (!tokens_.empty() && tokens_.back().kind == Kind::Error) return;
    const std::size_t index = tokens_.size();
    JsonToken& token = push(Kind::Error, offset);
    token.text = add_text(std::move(message));
    // Containers left open end at the error: skipping one of them reaches it.
    for (std::size_t open_index : open_) tokens_[open_index].close = index;
    open_.clear();
  }

 private:
  // Tokens refer to their text by index, which stays valid when texts_ grows and moves its
  // strings.
  std::size_t add_text(std::string value) {
    texts_.push_back(std::move(value));
    return texts_.size() - 1;
  }
  // The returned reference lasts only until the next push, which may reallocate the vector;
  // callers fill in the token at once.
  JsonToken& push(Kind kind, std::size_t end) {
    tokens_.push_back(JsonToken{});
    JsonToken& token = tokens_.back();
    token.kind = kind;
    token.end = end;
    return token;
  }
  bool scalar(Kind kind, std::size_t end) {
    push(kind, end);
    return true;
  }
  // A number's last character is followed by one character the lexer read ahead, unless
  // the number ends the document.
  [[nodiscard]] std::size_t number_end() const { return saw_end ? furthest : furthest - 1; }
  // Refuses the container that would exceed the limit: with max_depth 2, the third '[' of "[[["
  // becomes the error. The limit also bounds the recursion of code that later walks the tokens by
  // nesting.
  bool open(Kind kind) {
    if (open_.size() >= max_depth_) {
      error_token("recursion limit exceeded", furthest);
      return false;
    }
    open_.push_back(tokens_.size());
    push(kind, furthest);
    return true;
  }
  bool close(Kind kind) {
    // The closing token is about to be pushed, so the present size is the index it will get.
    // skip_value uses this link to jump over the container's contents.
    tokens_[open_.back()].close = tokens_.size();
    open_.pop_back();
    push(kind, furthest);
    return true;
  }

  std::vector<JsonToken>& tokens_;
  std::vector<std::string>& texts_;
  std::vector<JsonByteRun>& runs_;
  std::string_view text_;
  std::size_t max_depth_;
  // Indices of the start tokens of the containers still open, innermost last. Its size is the
  // current nesting depth.
  std::vector<std::size_t> open_;
};

namespace {

// Tokens of an already parsed value (no positions).
bool tokens_of_value(const nlohmann::json& value, std::vector<JsonToken>& tokens,
                     std::vector<std::string>& texts, std::size_t depth, std::size_t max_depth) {
  const auto add_text = [&texts](std::string text) {
    texts.push_back(std::move(text));
    return texts.size() - 1;
  };
  JsonToken token;
  // Arrays and objects push their own tokens and return from inside the switch; scalars are pushed
  // once at the bottom. Binary only sets its kind here and is expanded into elements after the
  // switch.
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      token.kind = Kind::Null;
      break;
    case nlohmann::json::value_t::boolean:
      token.kind = value.get<bool>() ? Kind::True : Kind::False;
      break;
    case nlohmann::json::value_t::number_integer:
      // Keeps the rule that an Integer token is negative and anything from 0 up is Unsigned, as
      // with tokens made from text. read_integer relies on it when it picks which member to
      // compare.
      token.kind = value.get<std::int64_t>() < 0 ? Kind::Integer : Kind::Unsigned;
      token.integer = value.get<std::int64_t>();
      token.unsigned_integer = static_cast<std::uint64_t>(token.integer);
      break;
    case nlohmann::json::value_t::number_unsigned:
      token.kind = Kind::Unsigned;
      token.unsigned_integer = value.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_float:
      token.kind = Kind::Float;
      token.number = value.get<double>();
      break;
    case nlohmann::json::value_t::string:
      token.kind = Kind::String;
      token.text = add_text(value.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::binary:
      token.kind = Kind::BeginArray;  // a binary value reads as its array of bytes
      break;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: {
      // The same limit as in Builder::open: depth counts the containers around this one, so the
      // top-level container has depth 0 and is refused only if max_depth is 0.
      if (depth >= max_depth) {
        token.kind = Kind::Error;
        token.text = add_text("recursion limit exceeded");
        tokens.push_back(std::move(token));
        return false;
      }
      const bool object = value.is_object();
      const std::size_t open_index = tokens.size();
      token.kind = object ? Kind::BeginObject : Kind::BeginArray;
      tokens.push_back(std::move(token));
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (object) {
          JsonToken key;
          key.kind = Kind::Key;
          key.text = add_text(it.key());
          tokens.push_back(std::move(key));
        }
        if (!tokens_of_value(*it, tokens, texts, depth + 1, max_depth)) {
          // On failure the Error token is the last one pushed. Each enclosing call links its own
          // container to it on the way out, so skipping any of them reports the error.
          tokens[open_index].close = tokens.size() - 1;
          return false;
        }
      }
      tokens[open_index].close = tokens.size();
      JsonToken end;
      end.kind = object ? Kind::EndObject : Kind::EndArray;
      tokens.push_back(std::move(end));
      return true;
    }
  }
  if (value.is_binary()) {
    const std::size_t open_index = tokens.size();
    tokens.push_back(std::move(token));
    for (std::uint8_t byte : value.get_binary()) {
      JsonToken element;
      // Bytes get plain Unsigned tokens rather than a ByteRun, since a run needs source text to
      // read its digits from and there is none here.
      element.kind = Kind::Unsigned;
      element.unsigned_integer = byte;
      tokens.push_back(std::move(element));
    }
    tokens[open_index].close = tokens.size();
    JsonToken end;
    end.kind = Kind::EndArray;
    tokens.push_back(std::move(end));
    return true;
  }
  tokens.push_back(std::move(token));
  return true;
}

}  // namespace

// Works on its own copy, so the caller's buffer need not outlive the reader.
JsonReader JsonReader::from_text(std::string_view text, const JsonReadOptions& options) {
  JsonReader reader;
  reader.text_.assign(text);
  return parse(std::move(reader), options);
}

// Takes over the caller's string instead of copying the view, so the reader's destructor wipes the
// text that was handed in.
JsonReader JsonReader::from_owned_text(std::string text, const JsonReadOptions& options) {
  JsonReader reader;
  reader.text_ = std::move(text);
  return parse(std::move(reader), options);
}

// Fills the reader's token list and places the cursor on the first token. Syntax errors are not
// returned from here: the list then ends in an Error token, and the read call that reaches it
// returns the failure.
JsonReader JsonReader::parse(JsonReader reader, const JsonReadOptions& options) {
  reader.has_positions_ = true;
  Builder builder(reader.tokens_, reader.texts_, reader.runs_, reader.text_, options.max_depth);
  const std::string& doc = reader.text_;
  if (doc.size() >= 3 && std::memcmp(doc.data(), "\xEF\xBB\xBF", 3) == 0) {
    // The parser would skip a byte-order mark; JSON text has none.
    builder.error_token("expected value", 1);
  } else {
    const char* base = doc.data();
    CountingIterator first(base, base, &builder.furthest, &builder.saw_end);
    CountingIterator last(base + doc.size(), base, &builder.furthest, &builder.saw_end);
    // Non-strict parsing stops after the first complete value. What follows it in the text is left
    // for finish to check, so a caller can read the value before trailing characters are reported.
    try {
      const bool complete =
          nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                    /*strict=*/false, /*ignore_comments=*/false);
      if (complete) builder.finish_value();
    } catch (const nlohmann::json::exception&) {
      // If a handler or the parser has already recorded an error, this call does nothing;
      // otherwise the exception becomes an Error token at the last character read.
      builder.error_token("invalid value", builder.furthest);
    }
  }
  // The cursor functions index the token list without a bounds check, so there must be at least
  // one token even if the parse recorded nothing.
  if (reader.tokens_.empty()) builder.error_token("EOF while parsing a value", doc.size());
  reader.enter_token();
  return reader;
}

// ---- The cursor ----------------------------------------------------------------------

const JsonToken& JsonReader::current() const {
  const JsonToken& token = tokens_[index_];
  if (token.kind != Kind::ByteRun) return token;
  // An element of a run has no token of its own, so one is built in a shared slot. A reference to
  // it is overwritten by the next call to current that lands on a run, so keep values, not the
  // reference, across reads.
  element_ = JsonToken{};
  element_.kind = Kind::Unsigned;
  element_.end = element_end_;
  element_.unsigned_integer = digits_value(text_, element_start_, element_end_);
  return element_;
}

// Must follow each move of index_ to a token that may be a run: it goes back to the first element
// and finds its digits. Without it, current would decode digits at offsets left over from an
// earlier run.
void JsonReader::enter_token() {
  run_element_ = 0;
  if (index_ < tokens_.size() && tokens_[index_].kind == Kind::ByteRun) {
    element_start_ = runs_[tokens_[index_].run].first_start;
    element_end_ = digits_end(text_, element_start_);
  }
}

void JsonReader::advance() {
  const JsonToken& token = tokens_[index_];
  // Inside a run only the element moves and index_ stays. In "[1, 2]" the first element covers
  // offsets 1 to 2; the search from 2 passes the comma and the space, and the second element
  // covers 4 to 5. After the last element the cursor goes on to the next token.
  if (token.kind == Kind::ByteRun && run_element_ + 1 < runs_[token.run].count) {
    ++run_element_;
    element_start_ = next_element_start(text_, element_end_);
    element_end_ = digits_end(text_, element_start_);
    return;
  }
  ++index_;
  enter_token();
}

// Builds the same token list from a value in memory. has_positions_ is not set, so errors carry no
// line or column. No enter_token call is needed, as these tokens never contain a run.
JsonReader JsonReader::from_value(const nlohmann::json& value, const JsonReadOptions& options) {
  JsonReader reader;
  if (tokens_of_value(value, reader.tokens_, reader.texts_, 0, options.max_depth)) {
    JsonToken end;
    end.kind = Kind::End;
    reader.tokens_.push_back(std::move(end));
  }
  return reader;
}

JsonReader::~JsonReader() {
  // String values may be passwords or keys: wipe our copies before they are freed.
  for (std::string& text : texts_) {
    // explicit_bzero is used because an ordinary memset just before the memory is freed may be
    // removed by the optimiser.
    if (!text.empty()) explicit_bzero(text.data(), text.size());
  }
  if (!text_.empty()) explicit_bzero(text_.data(), text_.size());
}

// ---- Errors --------------------------------------------------------------------------

std::string JsonError::description() const {
  if (!line || !column) return message;
  return message + " at line " + std::to_string(*line) + " column " + std::to_string(*column);
}

JsonError JsonReader::error_at_offset(std::string message, std::size_t offset) const {
  JsonError error;
  error.message = std::move(message);
  if (has_positions_) {
    offset = std::min(offset, text_.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    error.line = line;
    error.column = offset - line_start;
  }
  return error;
}

// Places the error at the end of the token not yet consumed, for a value of the wrong type or out
// of range.
JsonError JsonReader::error_at_next(std::string message) const {
  return error_at_offset(std::move(message), current().end);
}

// Places the error at the end of the token consumed last, for faults noticed only after reading,
// such as a duplicate key or a missing field at the closing brace.
JsonError JsonReader::error_at_last(std::string message) const {
  return error_at_offset(std::move(message), last_end_);
}

JsonError JsonReader::invalid_type_at_next(std::string_view expected) const {
  return error_at_next("invalid type: " + describe_next() + ", expected " + std::string(expected));
}

std::string JsonReader::describe_next() const { return describe_token(current()); }

// ---- Looking ahead -------------------------------------------------------------------

JsonResult<JsonType> JsonReader::peek_type() const {
  const JsonToken& token = current();
  switch (token.kind) {
    case Kind::Null:
      return JsonType::Null;
    case Kind::False:
    case Kind::True:
      return JsonType::Bool;
    case Kind::Integer:
    case Kind::Unsigned:
      return JsonType::Integer;
    case Kind::Float:
      return JsonType::Float;
    case Kind::String:
      return JsonType::String;
    case Kind::BeginArray:
      return JsonType::Array;
    case Kind::BeginObject:
      return JsonType::Object;
    case Kind::Error:
      // An Error token carries its finished message and offset. The cursor does not move past it,
      // so asking again gives the same error.
      return json_fail(error_at_offset(text_of(token), token.end));
    default:
      // Not a value position (a reader bug in the caller's sequencing); report it plainly.
      return json_fail(error_at_offset("expected value", token.end));
  }
}

// ---- Containers ----------------------------------------------------------------------

JsonResult<JsonContainer> JsonReader::open_object(std::string_view expected) {
  auto type = peek_type();
  if (!type) return json_fail(std::move(type).error());
  if (*type != JsonType::Object) return json_fail(invalid_type_at_next(expected));
  // The link to the closing token must be taken before advance, while the cursor is still on the
  // start token.
  JsonContainer container{current().close};
  last_end_ = current().end;
  advance();
  return container;
}

JsonResult<JsonContainer> JsonReader::open_array(std::string_view expected) {
  auto type = peek_type();
  if (!type) return json_fail(std::move(type).error());
  if (*type != JsonType::Array) return json_fail(invalid_type_at_next(expected));
  JsonContainer container{current().close};
  last_end_ = current().end;
  advance();
  return container;
}

// Returns the key and leaves the cursor on its value, or returns an empty optional once the
// closing brace is consumed. Only the cursor position counts, not the container argument, so the
// caller must read or skip each value completely before asking for the next key.
JsonResult<std::optional<std::string>> JsonReader::next_key(const JsonContainer&) {
  const JsonToken& token = current();
  if (token.kind == Kind::Error) return json_fail(error_at_offset(text_of(token), token.end));
  last_end_ = token.end;
  advance();
  // The token is still readable after advance: keys and closing tokens sit in the token list,
  // which no cursor movement changes.
  if (token.kind == Kind::EndObject) return std::optional<std::string>();
  return std::optional<std::string>(text_of(token));
}

// Consumes a token only at the end of the array. When it returns true the cursor is still on the
// element, which the caller must read or skip, or the next call will see the same one again.
JsonResult<bool> JsonReader::next_element(const JsonContainer&) {
  const JsonToken& token = current();
  if (token.kind == Kind::Error) return json_fail(error_at_offset(text_of(token), token.end));
  if (token.kind != Kind::EndArray) return true;
  last_end_ = token.end;
  advance();
  return false;
}

// ---- Values --------------------------------------------------------------------------

JsonResult<std::string> JsonReader::read_string(std::string_view expected) {
  auto type = peek_type();
  if (!type) return json_fail(std::move(type).error());
  if (*type != JsonType::String) return json_fail(invalid_type_at_next(expected));
  last_end_ = current().end;
  // The caller gets a copy of its own; the reader's stays in texts_ until the destructor wipes it.
  std::string value = text_of(current());
  advance();
  return value;
}

// Shared range check for all integer widths. Negative values are compared with min as signed
// numbers and the rest with max as unsigned ones, so -1 is never mistaken for a huge unsigned
// value. For read_u8, 256 fails as "invalid value: integer `256`, expected u8". On failure the
// cursor stays where it was.
template <class T>
JsonResult<T> JsonReader::read_integer(std::string_view width, std::int64_t min, std::uint64_t max) {
  auto type = peek_type();
  if (!type) return json_fail(std::move(type).error());
  const JsonToken& token = current();
  if (*type != JsonType::Integer) return json_fail(invalid_type_at_next(width));
  const bool negative = token.kind == Kind::Integer && token.integer < 0;
  if (negative ? token.integer < min : token.unsigned_integer > max) {
    return json_fail(
        error_at_next("invalid value: " + describe_token(token) + ", expected " + std::string(width)));
  }
  last_end_ = token.end;
  advance();
  return negative ? static_cast<T>(token.integer) : static_cast<T>(token.unsigned_integer);
}

// A minimum of 0 refuses every negative token, as in the other unsigned readers.
JsonResult<std::uint64_t> JsonReader::read_u64() {
  return read_integer<std::uint64_t>("u64", 0, std::numeric_limits<std::uint64_t>::max());
}
JsonResult<std::uint32_t> JsonReader::read_u32() {
  return read_integer<std::uint32_t>("u32", 0, std::numeric_limits<std::uint32_t>::max());
}
JsonResult<std::uint16_t> JsonReader::read_u16() {
  return read_integer<std::uint16_t>("u16", 0, std::numeric_limits<std::uint16_t>::max());
}
JsonResult<std::uint8_t> JsonReader::read_u8() {
  return read_integer<std::uint8_t>("u8", 0, std::numeric_limits<std::uint8_t>::max());
}
// The upper bound is passed as an unsigned 9223372036854775807, so a larger Unsigned token is
// refused before the cast could turn it negative.
JsonResult<std::int64_t> JsonReader::read_i64() {
  return read_integer<std::int64_t>("i64", std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::int64_t>::max());
}
JsonResult<std::int32_t> JsonReader::read_i32() {
  return read_integer<std::int32_t>("i32", std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max());
}

JsonResult<bool> JsonReader::read_bool() {
  auto type = peek_type();
  if (!type) return json_fail(std::move(type).error());
  if (*type != JsonType::Bool) return json_fail(invalid_type_at_next("a boolean"));
  last_end_ = current().end;
  const bool value = current().kind == Kind::True;
  advance();
  return value;
}

JsonResult<Uuid> JsonReader::read_uuid() {
  auto type = peek_type();
  if (!type) return json_fail(std::move(type).error());
  if (*type != JsonType::String) return json_fail(invalid_type_at_next("UUID"));
  std::string_view text = text_of(current());
  // Braces add 2 characters to the 36 of the hyphenated form, and the "urn:uuid:" prefix adds 9,
  // which gives 38 and 45. Once these are stripped, only lengths 36 and 32 are handed to
  // Uuid::parse.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  } else if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
    text = text.substr(9);
  }
  auto id = text.size() == 36 || text.size() == 32 ? Uuid::parse(text) : std::nullopt;
  if (!id) return json_fail(error_at_next("UUID parsing failed: invalid UUID text"));
  last_end_ = current().end;
  advance();
  return *id;
}

// Reads an array of integers from 0 to 255 or, if accept_string is set, a string whose bytes are
// taken as they are, with no decoding beyond the JSON escapes.
JsonResult<std::vector<std::uint8_t>> JsonReader::read_bytes(bool accept_string) {
  auto type = peek_type();
  if (!type) return json_fail(std::move(type).error());
  std::vector<std::uint8_t> out;
  if (*type == JsonType::String && accept_string) {
    const std::string& text = text_of(current());
    out.assign(text.begin(), text.end());
    last_end_ = current().end;
    advance();
    return out;
  }
  auto array = open_array(accept_string ? "a byte array or string" : "a byte array");
  if (!array) return json_fail(std::move(array).error());
  while (true) {
    // A run of elements that are plain integers 0..255 is read straight from its digits;
    // anything else (the end, an error, another value) goes the general way with its own
    // message.
    if (tokens_[index_].kind == Kind::ByteRun) {
      const JsonByteRun& run = runs_[tokens_[index_].run];
      out.reserve(out.size() + (run.count - run_element_));
      std::size_t start = element_start_;
      for (std::size_t k = run_element_; k < run.count; ++k) {
        const std::size_t end = digits_end(text_, start);
        out.push_back(digits_value(text_, start, end));
        start = next_element_start(text_, end);
      }
      // The whole run is consumed at once, so index_ is moved directly; advance would only step to
      // the run's next element. enter_token then prepares the following token, as advance would
      // have done.
      last_end_ = tokens_[index_].end;
      ++index_;
      enter_token();
      continue;
    }
    const JsonToken& token = current();
    // Arrays from from_value hold their bytes as separate Unsigned tokens, so they are collected
    // here rather than in the run branch.
    if (token.kind == Kind::Unsigned && token.unsigned_integer <= 0xff) {
      out.push_back(static_cast<std::uint8_t>(token.unsigned_integer));
      last_end_ = token.end;
      advance();
      continue;
    }
    auto more = next_element(*array);
    if (!more) return json_fail(std::move(more).error());
    if (!*more) return out;
    // Bytes have been taken by the branches above, so what gets here is a value such as 256, -1 or
    // a string, and read_u8 supplies the matching error.
    auto byte = read_u8();
    if (!byte) return json_fail(std::move(byte).error());
    out.push_back(*byte);
  }
}

// Rebuilds a JSON value of any shape. Arrays and objects recurse and return from inside their
// loops after the closing token is consumed; only scalars reach the common advance at the end. The
// recursion follows the nesting that max_depth limited when the tokens were made.
JsonResult<nlohmann::json> JsonReader::read_any() {
  auto type = peek_type();
  if (!type) return json_fail(std::move(type).error());
  const JsonToken& token = current();
  nlohmann::json value;
  switch (*type) {
    case JsonType::Null:
      break;
    case JsonType::Bool:
      value = token.kind == Kind::True;
      break;
    case JsonType::Integer:
      // Signed and unsigned stay apart, so values above the signed 64-bit maximum keep their exact
      // value.
      if (token.kind == Kind::Integer) {
        value = token.integer;
      } else {
        value = token.unsigned_integer;
      }
      break;
    case JsonType::Float:
      value = token.number;
      break;
    case JsonType::String:
      value = text_of(token);
      break;
    case JsonType::Array: {
      auto array = open_array("a sequence");
      if (!array) return json_fail(std::move(array).error());
      value = nlohmann::json::array();
      while (true) {
        auto more = next_element(*array);
        if (!more) return json_fail(std::move(more).error());
        if (!*more) return value;
        auto element = read_any();
        if (!element) return element;
        value.push_back(std::move(*element));
      }
    }
    case JsonType::Object: {
      auto object = open_object("a map");
      if (!object) return json_fail(std::move(object).error());
      value = nlohmann::json::object();
      while (true) {
        auto key = next_key(*object);
        if (!key) return json_fail(std::move(key).error());
        if (!*key) return value;
        auto member = read_any();
        if (!member) return member;
        // A repeated key overwrites the earlier member, so the last one wins; read_record, by
        // contrast, rejects duplicates of known fields.
        value[**key] = std::move(*member);
      }
    }
  }
  last_end_ = token.end;
  advance();
  return value;
}

// Lets a caller handle an optional value: true means a null was consumed, false means another
// value is waiting and the cursor has not moved.
JsonResult<bool> JsonReader::take_null() {
  auto type = peek_type();
  if (!type) return json_fail(std::move(type).error());
  if (*type != JsonType::Null) return false;
  last_end_ = current().end;
  advance();
  return true;
}

JsonStatus JsonReader::skip_value() {
  auto type = peek_type();
  if (!type) return json_fail(std::move(type).error());
  if (*type == JsonType::Array || *type == JsonType::Object) {
    // Jumps straight to the closing token instead of visiting the contents. If the container was
    // cut off by an error, the link leads to the Error token and that error is returned, so
    // skipped parts are still checked for syntax.
    const JsonToken& closing = tokens_[current().close];
    if (closing.kind == Kind::Error) return json_fail(error_at_offset(text_of(closing), closing.end));
    index_ = current().close;
  }
  last_end_ = current().end;
  advance();
  return {};
}

// To be called once the top-level value has been consumed, when the cursor is on End, whose offset
// is the end of that value. For "12 x" the scan starts at offset 2, passes the space and reports
// the 'x' at column 4. A reader made from a value has no text to check.
JsonStatus JsonReader::finish() const {
  const JsonToken& token = current();
  if (token.kind == Kind::Error) return json_fail(error_at_offset(text_of(token), token.end));
  if (!has_positions_) return {};
  for (std::size_t i = token.end; i < text_.size(); ++i) {
    if (!is_json_whitespace(text_[i])) return json_fail(error_at_offset("trailing characters", i + 1));
  }
  return {};
}

// ---- Records -------------------------------------------------------------------------

namespace json_detail {

// Reads a record from an object or, if array_form is set, from an array with the fields in the
// order of heads. The seen entries must be false on entry; the object form marks them to find
// duplicate and missing fields, while the array form leaves them untouched. The callback must
// consume exactly one value.
JsonStatus read_record(JsonReader& reader, std::string_view name, bool array_form,
                       bool array_needs_every_value, std::span<const FieldHead> heads, std::span<bool> seen,
                       FieldCallbacks callbacks) {
  const std::string expected = "struct " + std::string(name);
  const std::size_t count = heads.size();
  auto type = reader.peek_type();
  if (!type) return json_fail(std::move(type).error());

  if (*type == JsonType::Object) {
    auto object = reader.open_object(expected);
    if (!object) return json_fail(std::move(object).error());
    while (true) {
      auto key = reader.next_key(*object);
      if (!key) return json_fail(std::move(key).error());
      if (!*key) break;
      const std::size_t index = find_field(heads, std::string_view(**key));
      // An index equal to count means that no field has this name. Unknown keys are not an error,
      // but their value must be skipped so that the cursor reaches the next key.
      if (index == count) {
        auto skipped = reader.skip_value();
        if (!skipped) return skipped;
        continue;
      }
      if (seen[index])
        return json_fail(reader.error_at_last("duplicate field `" + std::string(heads[index].name) + "`"));
      seen[index] = true;
      auto status = callbacks.read_field(callbacks.context, reader, index);
      if (!status) return status;
    }
    if (const std::size_t missing = first_missing_field(heads, seen); missing != count) {
      return json_fail(reader.error_at_last("missing field `" + std::string(heads[missing].name) + "`"));
    }
    return {};
  }

  if (*type == JsonType::Array && array_form) {
    const std::string length_expected =
        expected + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
    auto array = reader.open_array(expected);
    if (!array) return json_fail(std::move(array).error());
    for (std::size_t i = 0; i < count; ++i) {
      auto more = reader.next_element(*array);
      if (!more) return json_fail(std::move(more).error());
      if (!*more) {
        if (array_needs_every_value) {
          return json_fail(
              reader.error_at_last("invalid length " + std::to_string(i) + ", expected " + length_expected));
        }
        // A short array is accepted if no field left over is required. Otherwise the length
        // reported is the index of the first required one: with four fields, two values given and
        // only the last of the rest required, the message says "invalid length 3".
        for (std::size_t j = i; j < count; ++j) {
          if (heads[j].presence == Presence::Required) {
            return json_fail(reader.error_at_last("invalid length " + std::to_string(j) + ", expected " +
                                                  length_expected));
          }
        }
        return {};
      }
      auto status = callbacks.read_field(callbacks.context, reader, i);
      if (!status) return status;
    }
    // Surplus values are skipped and counted before failing, so the message gives the real length,
    // and a syntax error among them is reported in its place.
    std::size_t total = count;
    while (true) {
      auto more = reader.next_element(*array);
      if (!more) return json_fail(std::move(more).error());
      if (!*more) break;
      auto skipped = reader.skip_value();
      if (!skipped) return skipped;
      ++total;
    }
    if (total != count) {
      return json_fail(
          reader.error_at_last("invalid length " + std::to_string(total) + ", expected " + length_expected));
    }
    return {};
  }

  return json_fail(reader.invalid_type_at_next(expected));
}

}  // namespace json_detail

namespace {

// The library's writer passes every string through a 512-byte buffer of its own: it is built
// in storage that is zero-filled once the text is written, however the writing ends.
template <class BasicJson>
std::string compact_text_leaving_no_copy(const BasicJson& value,
                                         nlohmann::detail::error_handler_t on_bad_bytes) {
  using Writer = nlohmann::detail::serializer<BasicJson>;
  std::string text;
  alignas(Writer) unsigned char storage[sizeof(Writer)];
  // Declared before End on purpose: locals are destroyed in reverse order, so the writer's
  // destructor runs first and its storage is wiped afterwards. Both also run if dump throws.
  struct Wipe {
    unsigned char* bytes;
    ~Wipe() { crypto::secure_zero(bytes, sizeof(Writer)); }
  } wipe{storage};
  Writer* writer = new (storage) Writer(nlohmann::detail::output_adapter<char>(text), ' ', on_bad_bytes);
  struct End {
    Writer* writer;
    ~End() { writer->~Writer(); }
  } end{writer};
  // The arguments ask for no pretty printing, no escaping of non-ASCII characters and no
  // indentation.
  writer->dump(value, false, false, 0);
  return text;
}

}  // namespace

// Members are written in insertion order, which ordered_json keeps. Invalid UTF-8 in a string is
// written as the replacement character instead of failing.
std::string json_compact_text(const nlohmann::ordered_json& value) {
  return compact_text_leaving_no_copy(value, nlohmann::detail::error_handler_t::replace);
}

// Members come out sorted by key, as nlohmann::json stores them. With strict set, invalid UTF-8 in
// a string makes the library throw, so the caller must be ready for an exception; otherwise it is
// replaced.
std::string json_compact_text(const nlohmann::json& value, bool strict) {
  return compact_text_leaving_no_copy(
      value, strict ? nlohmann::detail::error_handler_t::strict : nlohmann::detail::error_handler_t::replace);
}

}  // namespace kitewharf::records
