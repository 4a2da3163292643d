/*
 * Turns what a run reports into JSON lines. The two JsonQuoted overloads escape names, the helpers
 * above them join names and numbers into members, and WriteObject puts the braces around the
 * members and ends the line. A pair is written by PairFound when the run takes no action, and
 * otherwise by PairReplaced or PairShared once its outcome is known, so action_ keeps it from
 * appearing twice. Totals, freed bytes and the count of replaced files are kept as they arrive,
 * and RunDone writes them as the closing object.
 */
#include "console/json_reporter.h"

namespace ostrabel {
namespace {

const char kHex[] = "0123456789abcdef";

// Appends the escape "\uXXXX" of the UTF-16 unit `unit`.
template <typename Char>
void AppendEscape(std::basic_string<Char>* out, uint32_t unit) {
  const char escape[] = {'\\',
                         'u',
                         kHex[(unit >> 12) & 0xF],
                         kHex[(unit >> 8) & 0xF],
                         kHex[(unit >> 4) & 0xF],
                         kHex[unit & 0xF]};
  for (char c : escape) out->push_back(static_cast<Char>(c));
}

// Appends the character `c` of ASCII, escaped where JSON asks; false when it is not ASCII.
template <typename Char>
bool AppendAscii(std::basic_string<Char>* out, uint32_t c) {
  // Nothing has been appended when this returns false, so the caller can still choose another form
  // for the character.
  if (c >= 0x80) return false;
  if (c == '"' || c == '\\') {
    out->push_back(static_cast<Char>('\\'));
    out->push_back(static_cast<Char>(c));
  } else if (c < 0x20 || c == 0x7F) {
    // JSON would allow 0x7F as it stands; it is escaped with the control characters all the same.
    AppendEscape(out, c);
  } else {
    out->push_back(static_cast<Char>(c));
  }
  return true;
}

// Length of the valid UTF-8 sequence at `at`, or 0 when the byte there begins none.
size_t Utf8Sequence(const std::string& text, size_t at) {
  const auto byte = [&text](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(at);
  size_t length = 0;
  uint32_t code = 0;
  // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only begin overlong forms, and 0xF5
  // and up would pass U+10FFFF. The mask keeps the bits of the lead that belong to the code point.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  // Has to come before the loop, which reads up to `length` bytes without looking at the end of
  // the text.
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    // Each following byte adds six bits: E5 90 8D goes from 0x5 to 0x150 to 0x540D.
    code = code << 6 | (byte(at + i) & 0x3F);
  }
  // Overlong forms, surrogates and code points past the last are not UTF-8.
  const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  // `least` is indexed by the length: E0 9F BF decodes to 0x7FF, below the 0x800 that needs three
  // bytes, and is refused.
  if (code < least[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
  return length;
}

bool IsSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }
bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

PathString Quoted(const PathString& text) { return JsonQuoted(text); }

PathString Number(int64_t value) { return Format("%I64i", value); }

PathString QuotedList(const std::vector<PathString>& texts) {
  PathString list = Widen("[");
  for (const PathString& text : texts) {
    // The opening bracket alone makes the size 1, so a larger size means a name came before. An
    // empty name counts too, as it adds its two quotes.
    if (list.size() > 1) list.push_back(',');
    list += Quoted(text);
  }
  list.push_back(']');
  return list;
}

PathString PairMembers(const ReportedPair& pair) {
  return Widen("\"size\":") + Number(pair.size) + Widen(",\"keep\":") + Quoted(pair.keepPath) +
         Widen(",\"replace\":") + Quoted(pair.replacePath) + Widen(",\"group\":") +
         Number(pair.group) + Widen(",\"also\":") + QuotedList(pair.also);
}

// An empty text stands for none, so a script sees null and not "".
PathString QuotedOrNull(const PathString& text) {
  return text.empty() ? Widen("null") : Quoted(text);
}

}  // namespace

std::string JsonQuoted(const std::string& name) {
  std::string out = "\"";
  for (size_t at = 0; at < name.size();) {
    const uint8_t byte = static_cast<uint8_t>(name[at]);
    if (AppendAscii(&out, byte)) {
      ++at;
    } else if (size_t length = Utf8Sequence(name, at)) {
      out.append(name, at, length);
      at += length;
    } else {
      AppendEscape(&out, 0xDC00u + byte);
      ++at;
    }
  }
  out += '"';
  return out;
}

std::wstring JsonQuoted(const std::wstring& name) {
  std::wstring out = L"\"";
  for (size_t at = 0; at < name.size(); ++at) {
    const uint32_t unit = static_cast<uint32_t>(name[at]) & 0xFFFF;
    if (AppendAscii(&out, unit)) continue;
    // Both halves of a pair are copied in one step, and the ++at below keeps the low half from
    // being taken for a lone one on the next turn.
    if (IsHighSurrogate(unit) && at + 1 < name.size() &&
        IsLowSurrogate(static_cast<uint32_t>(name[at + 1]) & 0xFFFF)) {
      out.push_back(name[at]);
      out.push_back(name[++at]);
    } else if (IsSurrogate(unit)) {
      AppendEscape(&out, unit);
    } else {
      out.push_back(name[at]);
    }
  }
  out += L'"';
  return out;
}

// Gives the error line only; error objects come from ReportFailure.
void JsonReporter::ReportError(const PathString& text) { console_.WriteError(text, false, 0); }

void JsonReporter::ReportSystemError(uint32_t code, const PathString& text) {
  console_.WriteError(text, true, code);
}

void JsonReporter::ReportFailure(const ReportedError& error) {
  console_.WriteError(error.text, error.hasCode, error.code);
  PathString members = Widen("\"message\":") + Quoted(error.text) + Widen(",\"path\":") +
                       QuotedOrNull(error.path) + Widen(",\"code\":");
  // "code" and "reason" are both set or both null, and error.code is read only when hasCode says
  // it is there.
  if (error.hasCode) {
    // The number as the error line shows it.
    members += Number(static_cast<int32_t>(error.code)) + Widen(",\"reason\":") +
               Quoted(SystemReason(error.code));
  } else {
    members += Widen("null,\"reason\":null");
  }
  WriteObject(Widen("\"error\":{") + members + Widen("}"));
}

// The progress line is on standard error, for a person watching, as with the text.
bool JsonReporter::ProgressDue() const { return console_.ProgressDue(); }
void JsonReporter::DrawProgress(const PathString& text) { console_.DrawProgress(text); }
void JsonReporter::EndProgress() { console_.EndProgress(); }

void JsonReporter::PairFound(const ReportedPair& pair) {
  if (action_ == ReportedAction::kNone) WriteObject(PairMembers(pair));
}

void JsonReporter::PairReplaced(const ReportedPair& pair, PairOutcome outcome, int64_t bytesFreed) {
  WriteEnded(pair, "replaced", outcome == PairOutcome::kReplaced, bytesFreed);
}

void JsonReporter::PairShared(const ReportedPair& pair, PairOutcome outcome, int64_t bytesFreed) {
  WriteEnded(pair, "shared", outcome == PairOutcome::kReplaced, bytesFreed);
}

void JsonReporter::WriteEnded(const ReportedPair& pair, const char* doneName, bool done,
                              int64_t bytesFreed) {
  // One counter serves links and shares, since RunDone names it by action_. A pair that failed is
  // still written, with false.
  if (done) ++replaced_;
  WriteObject(PairMembers(pair) + Widen(",\"") + Widen(doneName) + Widen("\":") +
              Widen(done ? "true" : "false") + Widen(",\"freed\":") + Number(bytesFreed));
}

// Has to follow AnalysisDone and, with an action, LinkingDone or SharingDone, whose values it
// writes.
void JsonReporter::RunDone() {
  PathString members = Widen("\"pairs\":") + Number(totals_.pairs) + Widen(",\"bytes\":") +
                       Number(totals_.bytes) + Widen(",\"groups\":") + Number(totals_.groups);
  if (action_ != ReportedAction::kNone) {
    members += Widen(action_ == ReportedAction::kShare ? ",\"shared\":" : ",\"replaced\":") +
               Number(replaced_) + Widen(",\"freed\":") + Number(bytesFreed_);
  }
  members += Widen(",\"errors\":") + Number(errors());
  WriteObject(Widen("\"totals\":{") + members + Widen("}"));
}

// Quoting escapes line breaks inside names, so the one added here is the only one and each object
// stays on its line.
void JsonReporter::WriteObject(const PathString& members) {
  console_.WriteLine(Stream::kOutput, Widen("{") + members + Widen("}\n"));
}

}  // namespace ostrabel
