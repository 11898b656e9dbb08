// Both escaping rules on any bytes (a device's strings, an argument). The
// strict rule's text is well-formed UTF-8 with no character that acts on
// a terminal or hides the text around it, and reads back to the input;
// the terminal rule's has no such character either (however a lenient
// decoder reads it), and only adds \xHH escapes to text without a
// backslash.
#include "fuzz.hpp"
#include "util/escape.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const std::string_view raw = fuzz::input(data, size);

  const std::string strict = serial::escaped(raw, serial::Escaping::strict);
  fuzz::require(fuzz::valid_utf8(strict), "the strict rule gives UTF-8",
                strict);
  fuzz::require(fuzz::nothing_acts(strict),
                "the strict rule leaves nothing that acts", strict);
  std::string back;
  fuzz::require(fuzz::read_back(strict, back) && back == raw,
                "the strict rule's escapes read one way, back to the input",
                strict);

  const std::string terminal = serial::escaped(raw, serial::Escaping::terminal);
  fuzz::require(fuzz::nothing_acts(terminal),
                "the terminal rule leaves nothing that acts", terminal);
  if (raw.find('\\') == raw.npos) {
    std::string plain;
    fuzz::require(fuzz::read_back(terminal, plain) && plain == raw,
                  "the terminal rule only adds \\xHH escapes", terminal);
  }
  // Well-formed text that draws something comes through the terminal rule
  // unchanged.
  bool drawn = fuzz::valid_utf8(raw);
  for (std::string_view rest = raw; drawn && !rest.empty();) {
    char32_t code = 0;
    const std::size_t length = fuzz::utf8_at(rest, code);
    drawn = !fuzz::acting(code);
    rest.remove_prefix(length);
  }
  if (drawn) {
    fuzz::require(terminal == raw,
                  "the terminal rule keeps well-formed printable text", raw);
  }
  return 0;
}
