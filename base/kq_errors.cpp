// EKqError, the typed formatter behind CreateFmt, and the exception copies
// that let an error raised in one thread be raised again in another.
// The formatter never hands an argument of one kind to a conversion of
// another: a mismatch is an EConvertError, not undefined behaviour.
#include "base/kq_errors.h"

#include <cstdio>
#include <cstring>

#include "base/clr_exceptions.h"
#include "base/net_exceptions.h"

namespace tavrin {

// Builds errors, formats their texts and copies them with their class intact. KqFormat walks the
// format once, taking arguments from left to right, and rebuilds each numeric conversion as a
// specification for snprintf that matches the kind of value actually held; text and characters are
// padded here instead. Cloning and re-raising share WithExactCopy, which picks the concrete class
// and hands the new exception to a sink that either stores it on the heap or throws it.
EKqError::EKqError(TKqErrorCode code) : Exception(KqErrorMessage(code)), ErrorCode(code) {}

namespace {

// Checked after each digit, this bound also keeps the accumulation within int: at most 100000 * 10
// + 9 is reached before the check.
constexpr int kMaxWidth = 100000;  // width/precision above this is a bad format

[[noreturn]] void BadFormat(std::string_view fmt) {
  throw EConvertError("Format '" + std::string(fmt) + "' invalid or incompatible with argument");
}

// Pads text to width with blanks, on the right when left-justified.
void AppendPadded(std::string& out, std::string_view text, int width, bool left) {
  // Width -1 (none given) or one no longer than the text pads nothing; width 5 with "abc" adds two
  // blanks.
  size_t pad = width > 0 && static_cast<size_t>(width) > text.size() ? width - text.size() : 0;
  if (!left) out.append(pad, ' ');
  out.append(text);
  if (left) out.append(pad, ' ');
}

// The conversion in conv_spec must fit T exactly, since snprintf cannot check it; the callers cast
// to long long, unsigned long long or double for that reason.
template <typename T>
void AppendPrintf(std::string& out, const std::string& conv_spec, T value) {
  char small[128];
  int n = std::snprintf(small, sizeof small, conv_spec.c_str(), value);
  if (n < 0) throw EConvertError("Format conversion failed");
  // snprintf returns the length without the terminator, so 127 characters still fit in the buffer
  // and 128 need the second pass.
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, n);
    return;
  }
  // One byte more for the terminator snprintf writes; the resize below drops it again.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), conv_spec.c_str(), value);
  big.resize(n);
  out += big;
}

}  // namespace

std::string KqFormat(std::string_view fmt, std::initializer_list<TKqFormatArg> args) {
  std::string out;
  out.reserve(fmt.size() + 16);
  const TKqFormatArg* next = args.begin();
  // Hands out the arguments in order. A "*" width comes first, then a "*" precision, then the
  // value, so the order of the calls below matters.
  auto take = [&]() -> const TKqFormatArg& {
    if (next == args.end()) throw EConvertError("No argument for format '" + std::string(fmt) + "'");
    return *next++;
  };
  auto take_int = [&]() -> int {
    const auto& v = take().Value();
    if (const int64_t* i = std::get_if<int64_t>(&v)) {
      // The range is tested on the 64-bit value, before the cast to int could cut it.
      if (*i < -kMaxWidth || *i > kMaxWidth) BadFormat(fmt);
      return static_cast<int>(*i);
    }
    if (const uint64_t* u = std::get_if<uint64_t>(&v)) {
      if (*u > static_cast<uint64_t>(kMaxWidth)) BadFormat(fmt);
      return static_cast<int>(*u);
    }
    BadFormat(fmt);
  };

  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    size_t start = i++;
    if (i < fmt.size() && fmt[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    std::string flags;
    while (i < fmt.size() && std::strchr("-+ #0", fmt[i])) flags += fmt[i++];
    int width = -1;
    if (i < fmt.size() && fmt[i] == '*') {
      width = take_int();
      ++i;
      if (width < 0) {
        // A negative "*" width means left-justified, as in C: -8 becomes the flag "-" and width 8.
        flags += '-';
        width = -width;
      }
    } else {
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        // The -1 that stands for "no width" counts as 0 at the first digit, so "12" gives 1, then
        // 12.
        width = (width < 0 ? 0 : width) * 10 + (fmt[i++] - '0');
        if (width > kMaxWidth) BadFormat(fmt);
      }
    }
    int precision = -1;
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A dot without digits means precision 0. A negative "*" precision stays negative and is
      // left out of the specification below, as if none had been given.
      precision = 0;
      if (i < fmt.size() && fmt[i] == '*') {
        precision = take_int();
        ++i;
      } else {
        while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
          precision = precision * 10 + (fmt[i++] - '0');
          if (precision > kMaxWidth) BadFormat(fmt);
        }
      }
    }
    // Length modifiers carry no meaning here: the argument knows its width.
    while (i < fmt.size() && std::strchr("hlLqjzt", fmt[i])) ++i;
    // The format ended inside a conversion, as in "%5".
    if (i >= fmt.size()) BadFormat(fmt);
    char conv = fmt[i++];
    bool left = flags.find('-') != std::string::npos;

    // Rebuilt with "*" already replaced by its number and without the length modifier: "%*.2f"
    // with 8 gives "%8.2", and the conversion letter is added below.
    std::string conv_spec = "%" + flags;
    if (width >= 0) conv_spec += std::to_string(width);
    if (precision >= 0) conv_spec += "." + std::to_string(precision);

    const auto& v = take().Value();
    switch (conv) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X': {
        char printf_conv = conv == 'i' ? 'd' : conv;
        if (const int64_t* n = std::get_if<int64_t>(&v)) {
          if (printf_conv == 'd')
            AppendPrintf(out, conv_spec + "lld", static_cast<long long>(*n));
          else
            AppendPrintf(out, conv_spec + "ll" + printf_conv, static_cast<unsigned long long>(*n));
        } else if (const uint64_t* u = std::get_if<uint64_t>(&v)) {
          // An unsigned value under d or i is printed as unsigned, so one above the signed 64-bit
          // maximum does not come out negative.
          AppendPrintf(out, conv_spec + "ll" + (printf_conv == 'd' ? 'u' : printf_conv),
                       static_cast<unsigned long long>(*u));
        } else {
          BadFormat(fmt.substr(start, i - start));
        }
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G': {
        // Integers are accepted for floating-point conversions too; beyond 2^53 the conversion to
        // double may round them.
        double d;
        if (const double* f = std::get_if<double>(&v))
          d = *f;
        else if (const int64_t* n = std::get_if<int64_t>(&v))
          d = static_cast<double>(*n);
        else if (const uint64_t* u = std::get_if<uint64_t>(&v))
          d = static_cast<double>(*u);
        else
          BadFormat(fmt.substr(start, i - start));
        AppendPrintf(out, conv_spec + conv, d);
        break;
      }
      case 's': {
        const std::string* s = std::get_if<std::string>(&v);
        if (!s) BadFormat(fmt.substr(start, i - start));
        std::string_view text(*s);
        // Precision limits the text in bytes: "%.2s" with "abcd" gives "ab".
        if (precision >= 0 && static_cast<size_t>(precision) < text.size()) text = text.substr(0, precision);
        AppendPadded(out, text, width, left);
        break;
      }
      case 'c': {
        // Only the low byte of the number is kept, so 321 gives the same character as 65.
        char ch;
        if (const int64_t* n = std::get_if<int64_t>(&v))
          ch = static_cast<char>(*n);
        else if (const uint64_t* u = std::get_if<uint64_t>(&v))
          ch = static_cast<char>(*u);
        else
          BadFormat(fmt.substr(start, i - start));
        AppendPadded(out, std::string_view(&ch, 1), width, left);
        break;
      }
      default:
        BadFormat(fmt.substr(start, i - start));
    }
  }
  // Arguments left over after the last conversion are ignored.
  return out;
}

std::unique_ptr<EKqError> CloneEKqError(const EKqError& E) {
  auto copy = std::make_unique<EKqError>(EKqError::CreateMsg(E.Message()));
  // The code is set separately because building the copy from the code alone would replace a
  // formatted message with the code's standard text.
  copy->ErrorCode = E.ErrorCode;
  return copy;
}

namespace {

// The one dispatch by class name that both the copy and the re-raise use:
// E's own class when it is one of the known ones, else the nearest known
// class it derives from, so a derived error keeps its code and the class
// its handlers catch.
template <typename Sink>
auto WithExactCopy(const Exception& E, Sink&& sink) {
  const std::string& msg = E.Message();
  // Starts at E's own class and moves to the parent until a name matches, so the most derived
  // known class wins. A match also proves that E is of that class or derives from it, which makes
  // the static_casts below valid.
  for (const TClassInfo* c = &E.ClassInfo(); c; c = c->Parent) {
    auto is = [name = c->Name](const char* n) { return std::strcmp(name, n) == 0; };
    // The temporary unique_ptr lives until the sink returns, so the sink must copy the object and
    // not keep a reference to it.
    if (is("EKqError")) return sink(*CloneEKqError(static_cast<const EKqError&>(E)));
    if (is("SocketException"))
      return sink(SocketException::CreateWithCode(msg, static_cast<const SocketException&>(E).ErrorCode));
    if (is("HttpException")) {
      const auto& h = static_cast<const HttpException&>(E);
      return sink(HttpException::CreateStatus(h.StatusCode, msg, h.ServerMessage));
    }
    if (is("WebSocketException")) return sink(WebSocketException(msg));
    if (is("HubException")) return sink(HubException(msg));
    if (is("ArgumentException")) return sink(ArgumentException(msg));
    if (is("InvalidDataException")) return sink(InvalidDataException(msg));
    if (is("InvalidOperationException")) return sink(InvalidOperationException(msg));
    if (is("JSONException")) return sink(JSONException(msg));
    if (is("OperationCanceledException")) return sink(OperationCanceledException(msg));
  }
  // No class in the chain is known, so only the message survives.
  return sink(Exception(msg));
}

}  // namespace

std::unique_ptr<Exception> CloneKqException(const Exception* E) {
  if (!E) return nullptr;
  // The return type is spelled out because the lambda is instantiated once per exception class,
  // and all returns of WithExactCopy must deduce the same type.
  return WithExactCopy(*E, [](auto&& copy) -> std::unique_ptr<Exception> {
    using T = std::decay_t<decltype(copy)>;
    return std::make_unique<T>(std::forward<decltype(copy)>(copy));
  });
}

void RaiseKqException(const Exception& E) {
  // Throws by the concrete static type, which is what catch clauses match on; the int result
  // exists only to give every branch one return type.
  WithExactCopy(E, [](auto&& copy) -> int { throw std::decay_t<decltype(copy)>(std::forward<decltype(copy)>(copy)); });
  throw Exception(E.Message());  // not reached: every branch throws
}

}  // namespace tavrin
