/*
 * Checks how URLs and file references are made, read and turned into each other. One group of
 * tests covers URL text: what is accepted, how a path is decoded from it and how a path is escaped
 * into it. The other makes an FSRef from a path or an FSSpec, then reads it back as a path and as
 * a URL. Helpers turn results into std::string values, with an empty optional for null, so that
 * nil and an empty string stay apart. The tests release what Create and Copy calls hand them.
 */
#include <Carbon/Carbon.h>
#include <CoreFoundation/CFURL.h>
#include <Foundation/NSURL.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "FileHandleScenario.h"

namespace {

using URLs = FileHandleScenario;
using FileReferences = FileHandleScenario;

using namespace std::string_literals;

// The whole text of `string` as UTF-8, zero bytes included, or nothing for nil.
std::optional<std::string> textOf(NSString* string) {
  // Nil must not end up as an empty string: a URL without a path part and a URL whose path can't
  // be decoded are different answers in the tables below.
  if (string == nullptr) {
    return std::nullopt;
  }
  const CFRange all = CFRangeMake(0, CFStringGetLength(string));
  CFIndex length = 0;
  // With no buffer this call only counts the UTF-8 bytes; the second call fills a string of that
  // size. Working by length and not by terminator is what keeps zero bytes in the result.
  CFStringGetBytes(string, all, kCFStringEncodingUTF8, 0, false, nullptr, 0, &length);
  std::string bytes(size_t(length), '\0');
  CFStringGetBytes(string, all, kCFStringEncodingUTF8, 0, false, reinterpret_cast<UInt8*>(bytes.data()), length,
                   &length);
  return bytes;
}

// Hands over the UTF-16 units as they are, with an explicit length, so a test can pass zero units
// and even an unpaired surrogate such as 0xD800.
NSString* stringOf(std::u16string_view text) {
  return NSString::stringWithCharacters_length(reinterpret_cast<const UniChar*>(text.data()), text.size());
}

// An autoreleased string of the UTF-8 `text`, zero bytes included.
NSString* stringOfUTF8(const std::string& text) {
  CFStringRef string = CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                               CFIndex(text.size()), kCFStringEncodingUTF8, false);
  // The Create call returned an owned reference; autorelease passes it to the current pool, so
  // callers must not release the result.
  return static_cast<NSString*>(string->autorelease());
}

// A URL made from `text` that the test gives back with CFRelease; null when refused.
CFURLRef urlOf(const char* text) {
  return CFURLCreateWithString(kCFAllocatorDefault, NSString::stringWithUTF8String(text), nullptr);
}

TEST_F(URLs, AcceptsURLTextAsItStands) {
  // Between them these cover absolute and relative text, a bracketed IPv6 host, a lone fragment,
  // the allowed punctuation and escapes in both letter cases.
  const char* const accepted[] = {
      "file:///tmp/notes.txt",  "http://example.com/a?b=c#d", "relative/path", "a%20b%7e%7E",
      "http://[::1]:80/",       "!$&'()*+,-./:;=?@_~",        "#fragment",     "mailto:someone@example.org",
      "ABCXYZabcxyz0123456789",
  };
  for (const char* text : accepted) {
    CFURLRef url = urlOf(text);
    // The next lines call through the pointer, so a null URL has to end the test here.
    ASSERT_NE(url, nullptr) << text;
    // The text comes back unchanged: a%20b%7e%7E keeps its escapes undecoded and the case of their
    // hex digits.
    EXPECT_EQ(textOf(url->absoluteString()), text);
    // A count of one means the caller holds the sole reference, which the CFRelease below gives
    // up.
    EXPECT_EQ(CFGetRetainCount(url), 1);
    CFRelease(url);
  }
}

TEST_F(URLs, RefusesTextThatIsNotURLText) {
  // The rows fall into four kinds: empty text, characters that URL text must carry as escapes, a
  // percent sign without two hex digits after it, and a second number sign. The row with the zero
  // unit gives its length, 8, because a string built from the bare literal would stop after "nul".
  const std::u16string refused[] = {
      u"",
      u"my notes.txt",
      u"caf\u00e9",
      u"tab\there",
      u"line\nbreak",
      std::u16string(u"nul\0byte", 8),
      u"del\x7f",
      u"\"",
      u"<",
      u">",
      u"\\",
      u"^",
      u"`",
      u"{",
      u"|",
      u"}",
      u"%",
      u"100%",
      u"%2",
      u"%zz",
      u"%2g",
      u"a#b#c",
      u"\U0001F600",
  };
  for (const std::u16string& text : refused) {
    EXPECT_EQ(CFURLCreateWithString(kCFAllocatorDefault, stringOf(text), nullptr), nullptr)
        << testing::PrintToString(text);
  }
  EXPECT_EQ(CFURLCreateWithString(kCFAllocatorDefault, nullptr, nullptr), nullptr);
}

TEST_F(URLs, TakesNoBaseURL) {
  // The base is a good URL and the text a good relative one, so the refusal comes from a base
  // being given at all.
  CFURLRef base = urlOf("file:///tmp/");
  EXPECT_EQ(CFURLCreateWithString(kCFAllocatorDefault, CFSTR("notes.txt"), base), nullptr);
  CFRelease(base);
}

TEST_F(URLs, FileSystemPathDecodesEveryEscape) {
  struct Case {
    const char* url;
    std::optional<std::string> path;
  };
  // The path is cut out of the URL first and then decoded, so %2F turns into a slash and a query
  // or fragment is left out. One trailing slash is dropped, but the root keeps its own:
  // /tmp/folder// gives /tmp/folder/ and / stays /. A decoded %00 stays inside the path. The rows
  // without a path are bytes that aren't UTF-8 (a stray FF, a C3 with nothing after it, an
  // overlong slash, an encoded surrogate) and mailto, whose text isn't a hierarchical path.
  const Case cases[] = {
      {"file:///tmp/notes.txt", "/tmp/notes.txt"},
      {"file:///tmp/my%20notes.txt", "/tmp/my notes.txt"},
      {"file:///tmp/100%25", "/tmp/100%"},
      {"file:///a%2Fb", "/a/b"},
      {"file:///caf%C3%A9", "/café"},
      {"file:///caf%c3%a9", "/café"},
      {"file:///tmp/folder/", "/tmp/folder"},
      {"file:///tmp/folder//", "/tmp/folder/"},
      {"file:///", "/"},
      {"file://localhost/tmp/x", "/tmp/x"},
      {"file:/tmp/x", "/tmp/x"},
      {"file:///tmp/x?query#fragment", "/tmp/x"},
      {"http://example.com/a/b/", "/a/b"},
      {"http://example.com", ""},
      {"relative/folder/", "relative/folder"},
      {"my%20notes.txt", "my notes.txt"},
      {"file:///tmp/target%00.png", "/tmp/target\0.png"s},
      {"file:///%00", "/\0"s},
      {"file:///%FF", std::nullopt},
      {"file:///%C3", std::nullopt},
      {"file:///%C0%AF", std::nullopt},
      {"file:///%ED%A0%80", std::nullopt},
      {"mailto:someone@example.org", std::nullopt},
  };
  for (const Case& c : cases) {
    CFURLRef url = urlOf(c.url);
    ASSERT_NE(url, nullptr) << c.url;
    CFStringRef path = CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle);
    EXPECT_EQ(textOf(path), c.path) << c.url;
    // The method and the C function have to agree on every row, nil results included.
    EXPECT_EQ(textOf(url->path()), c.path) << c.url;
    // Some rows expect no path, and CFRelease must not be given null.
    if (path != nullptr) {
      EXPECT_EQ(CFGetRetainCount(path), 1);
      CFRelease(path);
    }
    CFRelease(url);
  }
}

TEST_F(URLs, FileSystemPathIsPOSIXOnly) {
  CFURLRef url = urlOf("file:///tmp/notes.txt");
  // Other path styles give null, not a path in POSIX form.
  EXPECT_EQ(CFURLCopyFileSystemPath(url, kCFURLHFSPathStyle), nullptr);
  EXPECT_EQ(CFURLCopyFileSystemPath(url, kCFURLWindowsPathStyle), nullptr);
  EXPECT_EQ(CFURLCopyFileSystemPath(nullptr, kCFURLPOSIXPathStyle), nullptr);
  CFRelease(url);
}

TEST_F(URLs, AppendingEscapesTheComponentAsAPath) {
  struct Case {
    const char* url;
    std::u16string component;
    bool isDirectory;
    std::optional<std::string> appended;
    std::optional<std::string> path;
  };
  // The component goes in at the end of the path, ahead of any query or fragment, with one slash
  // between: /a?q=1#f plus "b c" gives /a/b%20c?q=1#f. The colon is escaped too, since "a:b" added
  // to "#f" would otherwise read as a URL with the scheme a. Directories get a trailing slash,
  // which the decoded path drops again. Nothing is made from a mailto URL, or from an unpaired
  // surrogate, which has no UTF-8 form.
  const Case cases[] = {
      {"file:///tmp", u"notes.txt", false, "file:///tmp/notes.txt", "/tmp/notes.txt"},
      {"file:///tmp/", u"notes.txt", false, "file:///tmp/notes.txt", "/tmp/notes.txt"},
      {"file:///", u"tmp", false, "file:///tmp", "/tmp"},
      {"file:///tmp/", u"my notes.txt", false, "file:///tmp/my%20notes.txt", "/tmp/my notes.txt"},
      {"file:///tmp/", u"100%", false, "file:///tmp/100%25", "/tmp/100%"},
      {"file:///tmp/", u"a#b?c:d", false, "file:///tmp/a%23b%3Fc%3Ad", "/tmp/a#b?c:d"},
      {"file:///tmp/", u"<>{}|\\^`\"[]", false, "file:///tmp/%3C%3E%7B%7D%7C%5C%5E%60%22%5B%5D", "/tmp/<>{}|\\^`\"[]"},
      {"file:///tmp/", u"-._~!$&'()*+,;=@", false, "file:///tmp/-._~!$&'()*+,;=@", "/tmp/-._~!$&'()*+,;=@"},
      {"file:///tmp/", u"caf\u00e9", false, "file:///tmp/caf%C3%A9", "/tmp/café"},
      {"file:///tmp/", u"e\u0301", false, "file:///tmp/e%CC%81", "/tmp/e\u0301"},
      {"file:///tmp/", u"tab\t", false, "file:///tmp/tab%09", "/tmp/tab\t"},
      {"file:///tmp/", u"target\0.png"s, false, "file:///tmp/target%00.png", "/tmp/target\0.png"s},
      {"file:///tmp/", u"sub", true, "file:///tmp/sub/", "/tmp/sub"},
      {"http://example.com", u"a", false, "http://example.com/a", "/a"},
      {"http://example.com/a?q=1#f", u"b c", false, "http://example.com/a/b%20c?q=1#f", "/a/b c"},
      {"folder", u"name", false, "folder/name", "folder/name"},
      {"#f", u"a:b", false, "a%3Ab#f", "a:b"},
      {"mailto:someone@example.org", u"x", false, std::nullopt, std::nullopt},
      {"file:///tmp/", u"\xD800", false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    CFURLRef url = urlOf(c.url);
    ASSERT_NE(url, nullptr) << c.url;
    CFURLRef appended =
        CFURLCreateCopyAppendingPathComponent(kCFAllocatorDefault, url, stringOf(c.component), c.isDirectory);
    // The refused rows have a null URL here; going through objc_msgSend lets them give nil, where
    // an arrow call would use the null pointer.
    EXPECT_EQ(textOf(objc_msgSend(appended, &NSURL::absoluteString)), c.appended) << c.url;
    EXPECT_EQ(textOf(objc_msgSend(appended, &NSURL::path)), c.path) << c.url;
    if (appended != nullptr) {
      EXPECT_EQ(CFGetRetainCount(appended), 1);
      CFRelease(appended);
    }
    // Appending makes a new URL, so the one it started from must still have its old text.
    EXPECT_EQ(textOf(url->absoluteString()), c.url);
    CFRelease(url);
  }
  EXPECT_EQ(CFURLCreateCopyAppendingPathComponent(kCFAllocatorDefault, nullptr, CFSTR("x"), false), nullptr);
}

TEST_F(URLs, FileURLSchemeInAnyCase) {
  struct Case {
    const char* url;
    BOOL isFileURL;
  };
  // Letter case doesn't matter, but the scheme must be exactly "file", neither longer nor shorter.
  // In file/x there is no colon, and in relative/file:x the colon comes after a slash, so neither
  // has a scheme.
  const Case cases[] = {
      {"file:///tmp/x", YES}, {"FILE:///tmp/x", YES}, {"File:/x", YES}, {"http://example.com/", NO},
      {"files:///x", NO},     {"fil:///x", NO},       {"file/x", NO},   {"relative/file:x", NO},
  };
  for (const Case& c : cases) {
    CFURLRef url = urlOf(c.url);
    ASSERT_NE(url, nullptr) << c.url;
    EXPECT_EQ(url->isFileURL(), c.isFileURL) << c.url;
    CFRelease(url);
  }
}

TEST_F(URLs, FileURLWithPathEscapesAndMarksFolders) {
  const std::string file = makeFile("my notes 100%.txt", "x");
  const std::string folder = pathOf("sub folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // Names are added straight after this text, so pathOf("") has to end in a slash and hold no
  // character that needs an escape.
  const std::string escapedFolder = "file://" + pathOf("");

  NSURL* fileURL = NSURL::fileURLWithPath(NSString::stringWithUTF8String(file.c_str()));
  EXPECT_EQ(textOf(fileURL->absoluteString()), escapedFolder + "my%20notes%20100%25.txt");
  EXPECT_EQ(textOf(fileURL->path()), file);
  EXPECT_EQ(textOf(fileURL->description()), escapedFolder + "my%20notes%20100%25.txt");
  EXPECT_TRUE(fileURL->isFileURL());

  // The folder exists on disk, so its URL ends in a slash though the given path had none; path()
  // gives the folder back without it.
  NSURL* folderURL = NSURL::fileURLWithPath(NSString::stringWithUTF8String(folder.c_str()));
  EXPECT_EQ(textOf(folderURL->absoluteString()), escapedFolder + "sub%20folder/");
  EXPECT_EQ(textOf(folderURL->path()), folder);

  NSURL* missing = NSURL::fileURLWithPath(NSString::stringWithUTF8String(pathOf("missing").c_str()));
  // Nothing exists at this path, so there is no folder to mark and no slash is added.
  EXPECT_EQ(textOf(missing->absoluteString()), escapedFolder + "missing");

  // Cut at its zero byte the path would name the folder; whole, it names nothing.
  NSURL* zeroInside = NSURL::fileURLWithPath(stringOfUTF8(folder + "\0x"s));
  EXPECT_EQ(textOf(zeroInside->absoluteString()), escapedFolder + "sub%20folder%00x");
  EXPECT_EQ(textOf(zeroInside->path()), folder + "\0x"s);
}

TEST_F(URLs, FileURLWithRelativePathStartsAtTheCurrentFolder) {
  makeFile("notes.txt", "x");
  // This changes the current folder of the whole process and has to come before the URL is made,
  // since the relative name is completed from it.
  ASSERT_EQ(chdir(pathOf("").c_str()), 0);
  NSURL* url = NSURL::fileURLWithPath(CFSTR("notes.txt"));
  EXPECT_EQ(textOf(url->absoluteString()), "file://" + pathOf("notes.txt"));
}

TEST_F(URLs, FileURLWithNilPathRaises) {
  // The expected text has the exception's name before the colon and its reason after it.
  EXPECT_EQ(raisedBy([] { NSURL::fileURLWithPath(nullptr); }),
            "NSInvalidArgumentException: *** +[NSURL fileURLWithPath:]: nil path argument");
}

// The pointer leads into `text` and is good only as long as that string lives. A temporary
// argument, as in bytesOf(pathOf("x")), lasts until the end of the full expression, which covers
// the call it is passed to.
const UInt8* bytesOf(const std::string& text) { return reinterpret_cast<const UInt8*>(text.c_str()); }

// `path` with every symbolic link resolved, as file references keep it.
std::string resolvedPath(const std::string& path) {
  char resolved[PATH_MAX];
  // realpath fails for a path that doesn't exist, and the result is then an empty string. On
  // success it has no trailing slash, except for the root itself.
  return realpath(path.c_str(), resolved) == nullptr ? std::string() : std::string(resolved);
}

// The path FSRefMakePath gives for `ref`, or its error.
struct MadePath {
  OSErr result;
  std::string path;
  bool operator==(const MadePath&) const = default;
};

// Lets a failed comparison print the error code and the path in readable form.
std::ostream& operator<<(std::ostream& out, const MadePath& made) { return out << made.result << " " << made.path; }

MadePath madePathOf(const FSRef& ref) {
  // Starts as an empty string, so there is a terminated path to copy even when the call fails and
  // writes nothing.
  char path[PATH_MAX] = "";
  const OSErr result = FSRefMakePath(&ref, reinterpret_cast<UInt8*>(path), sizeof path);
  return {result, path};
}

// The URL text and the decoded path of the URL made from `ref`; nothing when none is made.
struct RefURL {
  std::optional<std::string> text;
  std::optional<std::string> path;
};

// Unlike the overload that takes text, this one releases the URL itself and returns plain strings,
// so its callers have nothing to give back.
RefURL urlOf(const FSRef& ref) {
  CFURLRef url = CFURLCreateFromFSRef(kCFAllocatorDefault, &ref);
  if (url == nullptr) {
    return {};
  }
  EXPECT_EQ(CFGetRetainCount(url), 1);
  CFStringRef path = CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle);
  // Both texts are copied out before the objects they come from are released.
  RefURL made{textOf(url->absoluteString()), textOf(path)};
  // The path can be null when it doesn't decode, which CFRelease wouldn't accept.
  objc_msgSend(path, &NSObject::release);
  CFRelease(url);
  return made;
}

TEST_F(FileReferences, URLGivesThePathBackExactly) {
  struct Case {
    const char* name;
    const char* escaped;
    bool isFolder;
  };
  // Names that already look escaped are the telling case: the file %41%2F must become %2541%252F,
  // which decodes once to the same name and not to "A/".
  const Case cases[] = {
      {"plain.txt", "plain.txt", false},     {"my notes.txt", "my%20notes.txt", false},
      {"100% done", "100%25%20done", false}, {"a#b?c:d", "a%23b%3Fc%3Ad", false},
      {"café", "caf%C3%A9", false},          {"%41%2F", "%2541%252F", false},
      {"sub folder", "sub%20folder/", true},
  };
  // The expected paths are built on the resolved folder because a reference gives back resolved
  // paths, and the scenario's folder may itself lie behind a symbolic link.
  const std::string folder = resolvedPath(pathOf(""));
  for (const Case& c : cases) {
    const std::string path = folder + "/" + c.name;
    if (c.isFolder) {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    } else {
      makeFile(c.name, "x");
    }
    FSRef ref;
    // 2 is neither of the two answers, so a call that leaves the flag unset fails the check below.
    Boolean isDirectory = 2;
    ASSERT_EQ(FSPathMakeRef(bytesOf(path), &ref, &isDirectory), noErr) << path;
    EXPECT_EQ(isDirectory, c.isFolder ? 1 : 0);
    EXPECT_EQ(madePathOf(ref), (MadePath{noErr, path}));
    const RefURL url = urlOf(ref);
    EXPECT_EQ(url.text, "file://" + folder + "/" + c.escaped);
    EXPECT_EQ(url.path, path);
  }
}

TEST_F(FileReferences, RootFolderIsOneSlash) {
  FSRef ref;
  // The directory flag is optional, and null is passed where a test has no use for it.
  ASSERT_EQ(FSPathMakeRef(bytesOf("/"), &ref, nullptr), noErr);
  EXPECT_EQ(madePathOf(ref), (MadePath{noErr, "/"}));
  const RefURL url = urlOf(ref);
  EXPECT_EQ(url.text, "file:///");
  EXPECT_EQ(url.path, "/");
}

TEST_F(FileReferences, RefersToTheObjectByItsResolvedAbsolutePath) {
  const std::string folder = resolvedPath(pathOf(""));
  makeFile("target.txt", "x");
  // The link's target is relative to the folder the link lies in, so it leads to target.txt beside
  // it.
  ASSERT_EQ(symlink("target.txt", (folder + "/link").c_str()), 0);
  // The first three spellings are relative and depend on this being the current folder.
  ASSERT_EQ(chdir(folder.c_str()), 0);
  // The third spelling leaves the folder and comes back by its last name: for a folder /x/run it
  // is ../run/target.txt.
  const std::string spellings[] = {
      "target.txt",
      "./link",
      "../" + folder.substr(folder.rfind('/') + 1) + "/target.txt",
      folder + "/./link",
  };
  for (const std::string& path : spellings) {
    FSRef ref;
    ASSERT_EQ(FSPathMakeRef(bytesOf(path), &ref, nullptr), noErr) << path;
    EXPECT_EQ(madePathOf(ref), (MadePath{noErr, folder + "/target.txt"})) << path;
  }
}

TEST_F(FileReferences, ObjectThatIsGoneAnswersFileNotFound) {
  const std::string deleted = makeFile("deleted.txt", "x");
  const std::string moved = makeFile("moved.txt", "x");
  FSRef deletedRef;
  FSRef movedRef;
  // Both references are made while the files still exist; only then is one file deleted and the
  // other renamed.
  ASSERT_EQ(FSPathMakeRef(bytesOf(deleted), &deletedRef, nullptr), noErr);
  ASSERT_EQ(FSPathMakeRef(bytesOf(moved), &movedRef, nullptr), noErr);
  ASSERT_EQ(unlink(deleted.c_str()), 0);
  ASSERT_EQ(rename(moved.c_str(), pathOf("elsewhere.txt").c_str()), 0);
  for (const FSRef* ref : {&deletedRef, &movedRef}) {
    // The renamed file still exists under its new name, yet the answer is the same as for the
    // deleted one: a reference stands for a path and doesn't follow the file.
    EXPECT_EQ(madePathOf(*ref).result, fnfErr);
    EXPECT_EQ(CFURLCreateFromFSRef(kCFAllocatorDefault, ref), nullptr);
  }
}

TEST_F(FileReferences, MakingARefFromAPathThatDoesNotLead) {
  makeFile("file.txt", "x");
  struct Case {
    std::string path;
    OSErr result;
  };
  // A missing file, a missing folder on the way, an ordinary file used as a folder and an empty
  // path share one answer. Null pointers, tried below, give paramErr instead.
  const Case cases[] = {
      {pathOf("missing.txt"), fnfErr},
      {pathOf("missing/file.txt"), fnfErr},
      {pathOf("file.txt/inside"), fnfErr},
      {"", fnfErr},
  };
  for (const Case& c : cases) {
    FSRef ref;
    EXPECT_EQ(FSPathMakeRef(bytesOf(c.path), &ref, nullptr), c.result) << c.path;
  }
  FSRef ref;
  EXPECT_EQ(FSPathMakeRef(nullptr, &ref, nullptr), paramErr);
  EXPECT_EQ(FSPathMakeRef(bytesOf(pathOf("file.txt")), nullptr, nullptr), paramErr);
}

TEST_F(FileReferences, PathNeedsRoomForItsZero) {
  const std::string path = makeFile("file.txt", "x");
  const std::string resolved = resolvedPath(path);
  // Counts the path without its terminator, so size + 1 is the smallest buffer that will do: a
  // path of 11 bytes needs 12.
  const UInt32 size = UInt32(resolved.size());
  FSRef ref;
  ASSERT_EQ(FSPathMakeRef(bytesOf(path), &ref, nullptr), noErr);
  // Filled with stars so that even a partial write shows.
  std::string buffer(size + 1, '*');
  EXPECT_EQ(FSRefMakePath(&ref, reinterpret_cast<UInt8*>(buffer.data()), size), paramErr);
  // A buffer that is too small must be left untouched, with no shortened path in it.
  EXPECT_EQ(buffer, std::string(size + 1, '*'));
  EXPECT_EQ(FSRefMakePath(&ref, reinterpret_cast<UInt8*>(buffer.data()), size + 1), noErr);
  // Compares all size + 1 bytes, the terminating zero among them.
  EXPECT_EQ(buffer, resolved + '\0');
  EXPECT_EQ(FSRefMakePath(&ref, nullptr, size + 1), paramErr);
  EXPECT_EQ(FSRefMakePath(nullptr, reinterpret_cast<UInt8*>(buffer.data()), size + 1), paramErr);
}

TEST_F(FileReferences, UnfilledRefIsRefused) {
  FSRef zeroed;
  // A local FSRef starts with indeterminate contents; zeroing makes the unfilled state the same on
  // each run.
  std::memset(&zeroed, 0, sizeof zeroed);
  EXPECT_EQ(madePathOf(zeroed).result, paramErr);
  EXPECT_EQ(CFURLCreateFromFSRef(kCFAllocatorDefault, &zeroed), nullptr);
  EXPECT_EQ(CFURLCreateFromFSRef(kCFAllocatorDefault, nullptr), nullptr);
}

TEST_F(FileReferences, SpecOfAFolderAndAName) {
  const std::string folder = resolvedPath(pathOf(""));
  makeFile("my notes.txt", "x");
  // The name is stored after a length byte with room for 63 bytes, so 63 is the longest that fits;
  // the last row tries 64.
  const std::string longest(63, 'n');
  makeFile(longest, "x");
  struct Case {
    std::string folder;
    std::string name;
    OSErr specResult;  // of FSPathMakeFSSpec
    OSErr refResult;   // of FSpMakeFSRef, when the fileSpec was filled
  };
  // A missing file in an existing folder gives fnfErr but still fills the fileSpec, whereas a
  // missing folder, or a file in its place, gives dirNFErr. An empty name, a name with a slash and
  // one that is too long are refused with paramErr.
  const Case cases[] = {
      {folder, "my notes.txt", noErr, noErr},
      {folder + "/", "my notes.txt", noErr, noErr},
      {folder, longest, noErr, noErr},
      {folder, "missing.txt", fnfErr, fnfErr},
      {folder + "/missing", "file.txt", dirNFErr, paramErr},
      {folder + "/my notes.txt", "file.txt", dirNFErr, paramErr},
      {folder, "", paramErr, paramErr},
      {folder, "a/b", paramErr, paramErr},
      {folder, std::string(64, 'n'), paramErr, paramErr},
  };
  for (const Case& c : cases) {
    FSSpec fileSpec;
    // The rows that fill nothing still pass fileSpec on to FSpMakeFSRef, so it needs known
    // contents; a zeroed one has an empty name and is answered with paramErr.
    std::memset(&fileSpec, 0, sizeof fileSpec);
    EXPECT_EQ(FSPathMakeFSSpec(bytesOf(c.folder), bytesOf(c.name), &fileSpec), c.specResult) << c.folder << " " << c.name;
    if (c.specResult == noErr || c.specResult == fnfErr) {
      EXPECT_EQ(fileSpec.vRefNum, 0);
      // The first byte holds the length and the characters start at index 1, without relying on a
      // terminator.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(fileSpec.name + 1), fileSpec.name[0]), c.name);
    }
    FSRef ref;
    EXPECT_EQ(FSpMakeFSRef(&fileSpec, &ref), c.refResult) << c.folder << " " << c.name;
    if (c.refResult == noErr) {
      // Uses the outer `folder` and not c.folder, so the row with a trailing slash must also come
      // back with a single slash.
      EXPECT_EQ(madePathOf(ref), (MadePath{noErr, folder + "/" + c.name}));
    }
  }
}

TEST_F(FileReferences, SpecWhoseNameWouldLeadElsewhereIsRefused) {
  ASSERT_EQ(mkdir(pathOf("sub").c_str(), 0700), 0);
  makeFile("sub/file.txt", "x");
  makeFile("file.txt", "x");
  // Read as part of a path, each name leads to a file that exists.
  for (const std::string& name : {"sub/file.txt"s, "file.txt\0.png"s, "file.txt\0"s}) {
    FSSpec fileSpec;
    // Starts from a good fileSpec, so the folder part is right and only the name written over it
    // can cause the refusal.
    ASSERT_EQ(FSPathMakeFSSpec(bytesOf(pathOf("")), bytesOf("file.txt"), &fileSpec), noErr);
    // The length byte and the characters are changed together; the longest name here has 13 bytes,
    // well within the 63 available.
    fileSpec.name[0] = static_cast<unsigned char>(name.size());
    std::memcpy(fileSpec.name + 1, name.data(), name.size());
    FSRef ref;
    EXPECT_EQ(FSpMakeFSRef(&fileSpec, &ref), paramErr) << testing::PrintToString(name);
  }
}

TEST_F(FileReferences, SpecInTheRootFolder) {
  FSSpec fileSpec;
  ASSERT_EQ(FSPathMakeFSSpec(bytesOf("/"), bytesOf("tmp"), &fileSpec), noErr);
  FSRef ref;
  ASSERT_EQ(FSpMakeFSRef(&fileSpec, &ref), noErr);
  // /tmp is a symbolic link on some systems, so the expected path is resolved as well.
  EXPECT_EQ(madePathOf(ref), (MadePath{noErr, resolvedPath("/tmp")}));
}

TEST_F(FileReferences, SpecCallsRefuseNullArguments) {
  FSSpec fileSpec;
  FSRef ref;
  EXPECT_EQ(FSPathMakeFSSpec(nullptr, bytesOf("x"), &fileSpec), paramErr);
  EXPECT_EQ(FSPathMakeFSSpec(bytesOf("/"), nullptr, &fileSpec), paramErr);
  EXPECT_EQ(FSPathMakeFSSpec(bytesOf("/"), bytesOf("x"), nullptr), paramErr);
  EXPECT_EQ(FSpMakeFSRef(nullptr, &ref), paramErr);
  // Filled again with a good name, so that the null reference is the one thing wrong in the last
  // call.
  ASSERT_EQ(FSPathMakeFSSpec(bytesOf("/"), bytesOf("tmp"), &fileSpec), noErr);
  EXPECT_EQ(FSpMakeFSRef(&fileSpec, nullptr), paramErr);
}

}  // namespace
