// URLs as text: each URL keeps the text it was made from, already checked, and every question
// about it is answered by finding its parts in that text.
#include <Carbon/Carbon.h>
#include <CoreFoundation/CFURL.h>
#include <Foundation/NSException.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Buffers.h"
#include "SystemCalls.h"
#include "TextEncoding.h"

using foundation::systemCalls;

namespace {

using Text = std::u16string_view;

bool IsLetter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char32_t c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char32_t c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int HexValue(char32_t c) { return IsDigit(c) ? int(c - '0') : int((c | 0x20) - 'a' + 10); }

// Where the parts of URL text lie. A path runs from pathBegin to pathEnd, where the query or
// the fragment starts.
struct URLParts {
  size_t schemeLength = 0;  // 0: a relative reference
  bool hasAuthority = false;
  bool hasPath = true;  // false for a URL such as "mailto:someone@example.org"
  size_t pathBegin = 0;
  size_t pathEnd = 0;
};

URLParts FindParts(Text text) {
  URLParts parts;
  size_t next = 0;
  if (!text.empty() && IsLetter(text[0])) {
    size_t end = 1;
    while (end < text.size() &&
           (IsLetter(text[end]) || IsDigit(text[end]) || text[end] == '+' || text[end] == '-' || text[end] == '.')) {
      ++end;
    }
    if (end < text.size() && text[end] == ':') {
      parts.schemeLength = end;
      next = end + 1;
    }
  }
  if (text.substr(next, 2) == u"//") {
    parts.hasAuthority = true;
    next = std::min(text.find_first_of(u"/?#", next + 2), text.size());
  }
  parts.pathBegin = next;
  parts.pathEnd = std::min(text.find_first_of(u"?#", next), text.size());
  parts.hasPath = parts.schemeLength == 0 || parts.hasAuthority || text.substr(next, 1) == u"/";
  return parts;
}

bool IsURLText(Text text) {
  if (text.empty()) {
    return false;
  }
  bool sawFragment = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c <= u' ' || c >= 0x7F || Text(u"\"<>\\^`{|}").find(c) != Text::npos) {
      return false;
    }
    if (c == u'%') {
      if (i + 2 >= text.size() || !IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) {
        return false;
      }
      i += 2;
    } else if (c == u'#') {
      if (sawFragment) {
        return false;
      }
      sawFragment = true;
    }
  }
  return true;
}

// The bytes that `escaped` stands for. URL text holds only well-formed escapes.
std::string Unescape(Text escaped) {
  std::string bytes;
  bytes.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == u'%') {
      bytes += char(HexValue(escaped[i + 1]) * 16 + HexValue(escaped[i + 2]));
      i += 2;
    } else {
      bytes += char(escaped[i]);
    }
  }
  return bytes;
}

// Appends `bytes` as path text: letters, digits, "/" and the characters that mean nothing
// special in a path stay as they are; every other byte becomes %XX. ":" is escaped so that a
// relative reference never starts with what reads as a scheme.
void AppendEscapedPath(std::u16string& text, std::string_view bytes) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  for (const unsigned char byte : bytes) {
    if (IsLetter(byte) || IsDigit(byte) ||
        std::string_view("-._~!$&'()*+,;=@/").find(char(byte)) != std::string_view::npos) {
      text += char16_t(byte);
    } else {
      text += u'%';
      text += char16_t(kHexDigits[byte >> 4]);
      text += char16_t(kHexDigits[byte & 0xF]);
    }
  }
}

}  // namespace

class NSURLMaker {
 public:
  // A new URL of `text`, which is URL text; the caller owns it.
  static NSURL* make(Text text) {
    return new NSURL(
        NSString::alloc()->initWithCharacters_length(reinterpret_cast<const UniChar*>(text.data()), text.size()));
  }

  // A new file:// URL of the absolute `path`, with a trailing "/" when it names a folder (a path
  // holding a zero byte names nothing, and stays as it is, the zero escaped); the caller owns it.
  // Runs inside the caller's RaisingOutOfMemory.
  static NSURL* makeFileURL(const std::string& path) {
    std::u16string text = u"file://";
    AppendEscapedPath(text, path);
    struct stat status;
    if (text.back() != u'/' && path.find('\0') == std::string::npos && systemCalls.stat(path.c_str(), &status) == 0 &&
        S_ISDIR(status.st_mode)) {
      text += u'/';
    }
    return make(text);
  }
};

NSURL::NSURL(NSString* text) : text_(text) {}

NSURL::~NSURL() { text_->release(); }

NSURL* NSURL::fileURLWithPath(NSString* path) {
  if (path == nullptr) {
    NSException::raise_format(NSInvalidArgumentException, CFSTR("*** +[NSURL fileURLWithPath:]: nil path argument"));
  }
  NSURL* url = foundation::RaisingOutOfMemory([path]() -> NSURL* {
    std::optional<std::string> bytes = foundation::EncodeUTF8(path->utf16());
    if (!bytes) {
      return nullptr;
    }
    std::string absolute = std::move(*bytes);
    if (absolute.empty() || absolute.front() != '/') {
      std::unique_ptr<char, decltype(&std::free)> folder(systemCalls.getcwd(nullptr, 0), &std::free);
      if (folder == nullptr) {
        return nullptr;
      }
      absolute = std::string(folder.get()) + "/" + absolute;
    }
    return NSURLMaker::makeFileURL(absolute);
  });
  return static_cast<NSURL*>(objc_msgSend(url, &NSObject::autorelease));
}

NSString* NSURL::absoluteString() { return text_; }

NSString* NSURL::path() {
  CFStringRef path = CFURLCopyFileSystemPath(this, kCFURLPOSIXPathStyle);
  return path == nullptr ? nullptr : static_cast<NSString*>(path->autorelease());
}

BOOL NSURL::isFileURL() {
  const Text text = text_->utf16();
  if (FindParts(text).schemeLength != 4) {
    return NO;
  }
  for (size_t i = 0; i < 4; ++i) {
    if ((text[i] | 0x20) != u"file"[i]) {
      return NO;
    }
  }
  return YES;
}

NSString* NSURL::description() { return static_cast<NSString*>(text_->retain()->autorelease()); }

CFURLRef CFURLCreateWithString(CFAllocatorRef, CFStringRef URLString, CFURLRef baseURL) {
  if (URLString == nullptr || baseURL != nullptr || !IsURLText(URLString->utf16())) {
    return nullptr;
  }
  return NSURLMaker::make(URLString->utf16());
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle pathStyle) {
  if (anURL == nullptr || pathStyle != kCFURLPOSIXPathStyle) {
    return nullptr;
  }
  const Text text = anURL->absoluteString()->utf16();
  const URLParts parts = FindParts(text);
  if (!parts.hasPath) {
    return nullptr;
  }
  Text path = text.substr(parts.pathBegin, parts.pathEnd - parts.pathBegin);
  if (path.size() > 1 && path.back() == u'/') {
    path.remove_suffix(1);
  }
  const std::string bytes = foundation::RaisingOutOfMemory([path] { return Unescape(path); });
  return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes.data()),
                                 CFIndex(bytes.size()), kCFStringEncodingUTF8, false);
}

CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef, CFURLRef url, CFStringRef pathComponent,
                                               Boolean isDirectory) {
  if (url == nullptr || pathComponent == nullptr) {
    return nullptr;
  }
  const std::optional<std::string> component = foundation::EncodeUTF8(pathComponent->utf16());
  const Text text = url->absoluteString()->utf16();
  const URLParts parts = FindParts(text);
  if (!component || !parts.hasPath) {
    return nullptr;
  }
  const std::u16string appended = foundation::RaisingOutOfMemory([&] {
    std::u16string appending(text.substr(0, parts.pathEnd));
    // After an authority the path must start with "/"; an empty relative path needs none.
    const bool pathIsEmpty = parts.pathEnd == parts.pathBegin;
    if (pathIsEmpty ? parts.hasAuthority : appending.back() != u'/') {
      appending += u'/';
    }
    AppendEscapedPath(appending, *component);
    if (isDirectory && (appending.empty() || appending.back() != u'/')) {
      appending += u'/';
    }
    appending += text.substr(parts.pathEnd);
    return appending;
  });
  return NSURLMaker::make(appended);
}

CFURLRef CFURLCreateFromFSRef(CFAllocatorRef, const FSRef* fsRef) {
  char path[PATH_MAX];
  if (FSRefMakePath(fsRef, reinterpret_cast<UInt8*>(path), sizeof path) != noErr) {
    return nullptr;
  }
  return foundation::RaisingOutOfMemory([&path] { return NSURLMaker::makeFileURL(path); });
}
