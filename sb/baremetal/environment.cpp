#include "environment.h"

#include "text.h"

namespace baremetal {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsNameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// Length of the NAME in a word that begins NAME=, or 0.
size_t NameLength(const char* word) {
  if (!IsNameStart(word[0])) return 0;
  size_t n = 1;
  while (IsNameChar(word[n])) ++n;
  return word[n] == '=' ? n : 0;
}

}  // namespace

bool Environment::Append(char c) {
  if (used_ >= kStorage) return false;
  storage_[used_++] = c;
  return true;
}

bool Environment::Parse(const char* command_line) {
  used_ = 0;
  count_ = 0;
  const char* p = command_line;

  bool open = false;  // a value is being collected at the end of storage_
  bool fits = true;
  while (fits) {
    while (IsBlank(*p)) ++p;
    if (*p == '\0') break;
    const char* word = p;
    while (*p != '\0' && !IsBlank(*p)) ++p;
    const size_t name = NameLength(word);

    if (name > 0) {
      if (open && !Append('\0')) {
        fits = false;
        break;
      }
      open = false;
      // Room for the name, its NUL and at least the value's NUL.
      if (count_ == kMaxVariables || used_ + name + 2 > kStorage) {
        fits = false;
        break;
      }
      names_[count_] = storage_ + used_;
      for (size_t i = 0; i < name; ++i) Append(word[i]);
      Append('\0');
      values_[count_++] = storage_ + used_;
      open = true;
      word += name + 1;
    } else if (!open) {
      continue;  // before the first variable
    } else if (!Append(' ')) {
      fits = false;
      break;
    }
    for (const char* w = word; w < p && fits; ++w) fits = Append(*w);
  }
  // Terminate the last value; when storage ran out, cut it one short.
  if (open) {
    if (used_ == kStorage) --used_;
    storage_[used_++] = '\0';
  }
  return fits;
}

const char* Environment::Get(const char* name) const {
  for (int i = 0; i < count_; ++i)
    if (CompareText(names_[i], name) == 0) return values_[i];
  return nullptr;
}

}  // namespace baremetal
