#pragma once

// What the harnesses share: a property that stops the run when it fails
// (libFuzzer then saves the input; the replayer names the file it read), a
// private directory for the parsers that read files, and readers of UTF-8
// and JSON written here, apart from the code under test.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size);

namespace fuzz {

inline std::string_view input(const std::uint8_t *data, std::size_t size) {
  return {reinterpret_cast<const char *>(data), size};
}

// Ends the process with the property's words: an abort, which libFuzzer
// reports as a crash with the input saved.
[[noreturn]] inline void failed(const char *what, std::string_view detail) {
  std::fprintf(stderr, "property failed: %s\n  detail: ", what);
  for (const char c : detail) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '\\') {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02x", byte);
    }
  }
  std::fputc('\n', stderr);
  std::abort();
}

inline void require(bool holds, const char *what,
                    std::string_view detail = {}) {
  if (!holds) {
    failed(what, detail);
  }
}

// text cut at each NUL byte: the pieces a harness feeds to a parser's
// separate inputs (a file each, an argument each).
inline std::vector<std::string> pieces(std::string_view text) {
  std::vector<std::string> found;
  std::size_t at = 0;
  for (std::size_t nul; (nul = text.find('\0', at)) != text.npos;
       at = nul + 1) {
    found.emplace_back(text.substr(at, nul - at));
  }
  found.emplace_back(text.substr(at));
  return found;
}

// The decimal digits of a whole text, as a number, if it is nothing else
// and below limit.
inline bool decimal(std::string_view text, unsigned long long limit,
                    unsigned long long &value) {
  value = 0;
  if (text.empty()) {
    return false;
  }
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    const auto digit = static_cast<unsigned>(c - '0');
    if (digit >= limit || value > (limit - 1 - digit) / 10) {
      return false;
    }
    value = value * 10 + digit;
  }
  return true;
}

// A directory of the process's own under $TMPDIR (or /tmp), removed when
// the process exits normally; files under it are rewritten for each input.
class Tree {
public:
  Tree() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string{tmp != nullptr && *tmp != '\0' ? tmp : "/tmp"} +
        "/mirolet-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      failed("a private directory can be made", pattern);
    }
    root_ = pattern;
  }
  ~Tree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  Tree(const Tree &) = delete;
  Tree &operator=(const Tree &) = delete;

  const std::string &root() const { return root_; }
  std::string path(std::string_view relative) const {
    return root_ + "/" + std::string{relative};
  }

  // The file at root/relative holds exactly text, its directories made.
  void write(std::string_view relative, std::string_view text) const {
    const std::string file = path(relative);
    std::filesystem::create_directories(
        std::filesystem::path{file}.parent_path());
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    require(fd >= 0, "a file of the tree can be written", file);
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t got = ::write(fd, text.data() + done, text.size() - done);
      require(got > 0, "a file of the tree can be written", file);
      done += static_cast<std::size_t>(got);
    }
    ::close(fd);
  }
  void mkdir(std::string_view relative) const {
    std::filesystem::create_directories(path(relative));
  }
  void symlink(const std::string &target, std::string_view relative) const {
    std::filesystem::create_directories(
        std::filesystem::path{path(relative)}.parent_path());
    std::filesystem::create_symlink(target, path(relative));
  }

private:
  std::string root_;
};

// The length of the well-formed UTF-8 character at the start of text, as
// RFC 3629 draws them (no overlong form, no surrogate, nothing above
// U+10FFFF), or 0; its code point in code.
inline std::size_t utf8_at(std::string_view text, char32_t &code) {
  const auto byte = [&text](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf; // the second byte's range
  if (lead < 0x80) {
    code = lead;
    return 1;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code = lead & 0x0f;
    low = lead == 0xe0 ? 0xa0 : 0x80;
    high = lead == 0xed ? 0x9f : 0xbf;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code = lead & 0x07;
    low = lead == 0xf0 ? 0x90 : 0x80;
    high = lead == 0xf4 ? 0x8f : 0xbf;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i > 1 && (byte(i) & 0xc0) != 0x80) {
      return 0;
    }
    code = (code << 6) | (byte(i) & 0x3f);
  }
  return length;
}

inline bool valid_utf8(std::string_view text) {
  for (char32_t code = 0; !text.empty();) {
    const std::size_t length = utf8_at(text, code);
    if (length == 0) {
      return false;
    }
    text.remove_prefix(length);
  }
  return true;
}

// A code point that a terminal acts on or that hides or reorders the text
// around it: C0, DEL, C1, and the invisible format characters the
// escaping names (the bidirectional controls, zero widths, BOM, soft
// hyphen).
inline bool acting(char32_t code) {
  return code < 0x20 || (code >= 0x7f && code <= 0x9f) || code == 0xad ||
         code == 0x61c || (code >= 0x200b && code <= 0x200f) ||
         (code >= 0x202a && code <= 0x202e) ||
         (code >= 0x2066 && code <= 0x2069) || code == 0xfeff;
}

// The strict rule's escapes read back: \\, \t, \n and \xHH.
inline bool read_back(std::string_view text, std::string &out) {
  const auto hex = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                  : -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (i + 1 >= text.size()) {
      return false;
    }
    const char kind = text[++i];
    if (kind == '\\') {
      out += '\\';
    } else if (kind == 't') {
      out += '\t';
    } else if (kind == 'n') {
      out += '\n';
    } else if (kind == 'x' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
               hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

// Whether text, as a lenient decoder reads it, holds no character that
// acts (acting()): every lead byte with its continuation bytes is taken
// for the code point they spell, overlong or not, and a byte outside any
// sequence as an 8-bit terminal takes it, where 0x80 to 0x9F are C1.
inline bool nothing_acts(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80             ? 1
                         : (lead & 0xe0) == 0xc0 ? 2
                         : (lead & 0xf0) == 0xe0 ? 3
                         : (lead & 0xf8) == 0xf0 ? 4
                                                 : 0;
    char32_t code = length == 1 ? lead : lead & (0x7f >> length);
    bool whole = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; whole && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      whole = (next & 0xc0) == 0x80;
      code = (code << 6) | (next & 0x3f);
    }
    if (!whole) {
      // Latin-1 in an 8-bit terminal: only C0, DEL and C1 act.
      if (lead < 0x20 || (lead >= 0x7f && lead <= 0x9f)) {
        return false;
      }
      ++i;
      continue;
    }
    if (acting(code)) {
      return false;
    }
    i += length;
  }
  return true;
}

// A JSON value as RFC 8259 has it, read here without the code under test.
struct Json {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  std::string text; // a string's decoded UTF-8, a number's or literal's text
  std::vector<Json> items;
  // An object's keys, in document order, and the value of each.
  std::vector<std::string> keys;
  std::vector<Json> values;

  const Json *member(std::string_view key) const {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) {
        return &values[i];
      }
    }
    return nullptr;
  }
};

class JsonReader {
public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // The one value that is the whole text (blanks around it allowed); false
  // for anything that is no JSON document, with why.
  bool document(Json &value, std::string &why) {
    if (!valid_utf8(text_)) {
      why = "not UTF-8";
      return false;
    }
    blanks();
    if (!parse(value, 0)) {
      why = why_ + " at byte " + std::to_string(at_);
      return false;
    }
    blanks();
    if (at_ != text_.size()) {
      why = "more after the value at byte " + std::to_string(at_);
      return false;
    }
    return true;
  }

private:
  bool fail(const char *why) {
    why_ = why;
    return false;
  }
  void blanks() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' ||
                                  text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) {
      return fail("an unknown literal");
    }
    at_ += word.size();
    return true;
  }
  static void append_utf8(std::string &out, char32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xc0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xe0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    }
  }
  bool hex4(char32_t &code) {
    code = 0;
    for (int i = 0; i < 4; ++i, ++at_) {
      if (at_ >= text_.size()) {
        return fail("a cut \\u escape");
      }
      const char c = text_[at_];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) {
        return fail("a bad \\u escape");
      }
      code = code * 16 + static_cast<char32_t>(digit);
    }
    return true;
  }
  bool string(std::string &out) {
    ++at_; // the opening quote
    while (true) {
      if (at_ >= text_.size()) {
        return fail("an unended string");
      }
      const auto byte = static_cast<unsigned char>(text_[at_]);
      if (byte == '"') {
        ++at_;
        return true;
      }
      if (byte < 0x20) {
        return fail("a raw control character in a string");
      }
      if (byte != '\\') {
        out += static_cast<char>(byte);
        ++at_;
        continue;
      }
      if (++at_ >= text_.size()) {
        return fail("a cut escape");
      }
      const char c = text_[at_++];
      switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        char32_t code = 0;
        if (!hex4(code)) {
          return false;
        }
        if (code >= 0xdc00 && code <= 0xdfff) {
          return fail("a lone low surrogate");
        }
        if (code >= 0xd800 && code <= 0xdbff) {
          char32_t low = 0;
          if (text_.substr(at_, 2) != "\\u") {
            return fail("a lone high surrogate");
          }
          at_ += 2;
          if (!hex4(low) || low < 0xdc00 || low > 0xdfff) {
            return fail("a high surrogate without its low one");
          }
          code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
        }
        append_utf8(out, code);
        break;
      }
      default:
        return fail("an unknown escape");
      }
    }
  }
  bool number(std::string &out) {
    const std::size_t start = at_;
    const auto digits = [this] {
      const std::size_t from = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
        ++at_;
      }
      return at_ - from;
    };
    if (text_[at_] == '-') {
      ++at_;
    }
    const std::size_t whole = at_;
    const std::size_t count = digits();
    if (count == 0 || (count > 1 && text_[whole] == '0')) {
      return fail("a bad number");
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (digits() == 0) {
        return fail("a bad fraction");
      }
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) {
        ++at_;
      }
      if (digits() == 0) {
        return fail("a bad exponent");
      }
    }
    out = text_.substr(start, at_ - start);
    return true;
  }
  bool parse(Json &value, int depth) {
    if (depth > 64) {
      return fail("too deep");
    }
    if (at_ >= text_.size()) {
      return fail("a missing value");
    }
    const char c = text_[at_];
    if (c == '{') {
      value.kind = Json::Kind::object;
      ++at_;
      blanks();
      if (at_ < text_.size() && text_[at_] == '}') {
        ++at_;
        return true;
      }
      while (true) {
        blanks();
        if (at_ >= text_.size() || text_[at_] != '"') {
          return fail("a member without a key");
        }
        std::string key;
        if (!string(key)) {
          return false;
        }
        if (value.member(key) != nullptr) {
          return fail("a repeated key");
        }
        blanks();
        if (at_ >= text_.size() || text_[at_] != ':') {
          return fail("a key without a colon");
        }
        ++at_;
        blanks();
        Json member;
        if (!parse(member, depth + 1)) {
          return false;
        }
        value.keys.push_back(std::move(key));
        value.values.push_back(std::move(member));
        blanks();
        if (at_ < text_.size() && text_[at_] == ',') {
          ++at_;
          continue;
        }
        if (at_ < text_.size() && text_[at_] == '}') {
          ++at_;
          return true;
        }
        return fail("an unended object");
      }
    }
    if (c == '[') {
      value.kind = Json::Kind::array;
      ++at_;
      blanks();
      if (at_ < text_.size() && text_[at_] == ']') {
        ++at_;
        return true;
      }
      while (true) {
        blanks();
        Json item;
        if (!parse(item, depth + 1)) {
          return false;
        }
        value.items.push_back(std::move(item));
        blanks();
        if (at_ < text_.size() && text_[at_] == ',') {
          ++at_;
          continue;
        }
        if (at_ < text_.size() && text_[at_] == ']') {
          ++at_;
          return true;
        }
        return fail("an unended array");
      }
    }
    if (c == '"') {
      value.kind = Json::Kind::string;
      return string(value.text);
    }
    if (c == 't' || c == 'f') {
      value.kind = Json::Kind::boolean;
      value.text = c == 't' ? "true" : "false";
      return literal(value.text);
    }
    if (c == 'n') {
      value.kind = Json::Kind::null;
      return literal("null");
    }
    value.kind = Json::Kind::number;
    return number(value.text);
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string why_;
};

// The document json is, or a failed property naming why not.
inline Json parsed_json(std::string_view json) {
  Json value;
  std::string why;
  if (!JsonReader{json}.document(value, why)) {
    failed(("the JSON parses (" + why + ")").c_str(), json);
  }
  return value;
}

} // namespace fuzz
