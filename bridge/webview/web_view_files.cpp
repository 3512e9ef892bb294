/*
 * Helpers that turn text from a web page or server into bytes, file names, files, scripts and log
 * lines; they keep no state between calls. A blob download makes a round trip:
 * composeBlobDownloadScript builds a script that reads the blob inside the page and posts one
 * string back, and parsePostedBlob splits that string into name and bytes. writeProtectedFile
 * joins directory and name as given, so a name taken from a page or URL has to pass through
 * safeFileName first. Console messages posted by kConsoleScript go a similar way, with
 * consoleLogLine parsing exactly the layout the script writes.
 */
#include "bridge/webview/web_view_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace webview {

namespace {

// The position of a character is its six-bit value; sextet is the inverse and must stay in step
// with it.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for whatever is outside the alphabet, "=" included, so the decoders have to deal with
// padding themselves.
int sextet(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool isSkippedBlank(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Turns count sextets into count - 1 bytes, with absent sextets taken as zero. The first two are
// read unconditionally, so count must be 2 to 4. Example: "TWE" is 19, 22, 4, which gives the two
// bytes "Ma", and the two spare low bits are dropped.
void appendGroup(std::string& out, const int* v, int count)
{
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(count > 2 ? v[2] : 0) << 6) |
                 uint32_t(count > 3 ? v[3] : 0);
    out += char((n >> 16) & 0xff);
    if (count > 2) out += char((n >> 8) & 0xff);
    if (count > 3) out += char(n & 0xff);
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Standard Base64 with padding and no line breaks; empty input gives an empty string.
std::string encodeBase64WithData(const std::string& bytes)
{
    std::string out;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The uint8_t casts matter where char is signed: a byte from 0x80 up would otherwise
        // extend its sign over the neighbouring bytes.
        uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    size_t rest = bytes.size() - i;
    // One byte left over gives two characters and "==", two give three and "=". Example: "M" is
    // 0x4d, split into 19 and 16, hence "TQ==".
    if (rest) {
        uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
        if (rest == 2) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The strict decoder: a foreign character, misplaced padding or an incomplete last group rejects
// the whole text. Empty or blank text is valid and gives an empty string, so callers must tell
// that apart from nullopt.
std::optional<std::string> decodeBase64WithString(const std::string& text)
{
    std::string out;
    int group[4];
    int have = 0;      // characters of the current group
    int padding = 0;   // "=" seen in the current group
    bool ended = false;  // a padded group closed the data
    for (unsigned char c : text) {
        // Blanks are skipped before the check for ended data, so a newline after the final "=" is
        // accepted.
        if (isSkippedBlank(c)) continue;
        if (ended) return std::nullopt;
        if (c == '=') {
            // Padding only in the third and fourth place.
            if (have < 2) return std::nullopt;
            padding++;
            have++;
        }
        else {
            int v = sextet(c);
            // A data character after "=" within a group is refused, as in "TQ=A".
            if (v < 0 || padding) return std::nullopt;
            group[have++] = v;
        }
        if (have == 4) {
            // have counts the "=" signs too, so 4 - padding is the number of real sextets. The
            // slots of the padding in group were not filled for this group and must not be read.
            appendGroup(out, group, 4 - padding);
            if (padding) ended = true;
            have = padding = 0;
        }
    }
    // Padding is mandatory here: "TWE" without its "=" ends with have at 3 and is rejected.
    if (have) return std::nullopt;
    return out;
}

// The lenient decoder: it skips unknown characters, needs no padding and cannot report failure, so
// damaged input yields wrong or fewer bytes rather than an error.
std::string decodeBase64IgnoringUnknown(const std::string& text)
{
    std::string out;
    int group[4];
    int have = 0;
    for (unsigned char c : text) {
        // The first "=" ends the data, and whatever follows it is ignored.
        if (c == '=') break;
        int v = sextet(c);
        if (v < 0) continue;
        group[have++] = v;
        if (have == 4) {
            appendGroup(out, group, 4);
            have = 0;
        }
    }
    // Two or three leftover characters still hold one or two bytes. A single one carries only six
    // bits, less than a byte, and is dropped.
    if (have >= 2) appendGroup(out, group, have);
    return out;
}

// Reduces a name to its last path component without control characters, so the result contains no
// "/" and is never empty. Example: "../../a.txt" becomes "a.txt", and "a/b//" becomes "b".
std::string safeFileName(const std::string& name)
{
    size_t end = name.size();
    while (end > 0 && name[end - 1] == '/') end--;
    // The search starts before the trailing slashes. For a name of slashes only, end is 0 and the
    // slash found is not below it, so begin stays 0 and the fallback name results.
    size_t slash = name.rfind('/', end ? end - 1 : 0);
    size_t begin = (slash == std::string::npos || slash >= end) ? 0 : slash + 1;
    if (end == 0) begin = 0;
    std::string out;
    for (size_t i = begin; i < end; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        // Bytes from 0x80 up pass, which keeps UTF-8 names intact.
        if (c < 0x20 || c == 0x7f) continue;
        out += char(c);
    }
    // "." and ".." would name directories, not a file. This check comes after the filtering, since
    // removing control characters can produce them.
    if (out.empty() || out == "." || out == "..") return "download";
    return out;
}

// Gives the percent-decoded last path component, or an empty string when the URL has no path.
// Decoding can bring in "/" (from "%2F") or control characters, so the result is not yet a usable
// file name.
std::string lastPathComponentOfUrl(const std::string& url)
{
    size_t start = 0;
    size_t scheme = url.find("://");
    if (scheme != std::string::npos) {
        size_t pathStart = url.find('/', scheme + 3);
        start = pathStart == std::string::npos ? url.size() : pathStart;
    }
    else if (url.compare(0, 5, "blob:") == 0 || url.compare(0, 5, "data:") == 0) {
        start = url.find(':') + 1;
    }
    std::string path = url.substr(start);
    // Query and fragment go before the split, because they may contain slashes of their own.
    path = path.substr(0, path.find_first_of("?#"));
    while (!path.empty() && path.back() == '/') path.pop_back();
    size_t slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string out;
    for (size_t i = 0; i < last.size(); i++) {
        int h, l;
        // Only "%" with two hex digits after it is decoded: "a%20b" gives "a b", while "100%" is
        // copied unchanged. The length test keeps both digit reads inside the string.
        if (last[i] == '%' && i + 2 < last.size() && (h = hexValue(last[i + 1])) >= 0 && (l = hexValue(last[i + 2])) >= 0) {
            out += char(h * 16 + l);
            i += 2;
        }
        else {
            out += last[i];
        }
    }
    return out;
}

// Creates or overwrites dir/name, readable and writable by the owner only. On failure it returns
// false and puts the system's message in error if given; a partly written file stays behind.
bool writeProtectedFile(const std::string& dir, const std::string& name, const std::string& data, std::string* error)
{
    // The result is ignored because the directory usually exists already; any real problem shows
    // up in open. Only the last level is created, so the parent must exist.
    mkdir(dir.c_str(), 0700);
    std::string path = dir + "/" + name;
    // O_NOFOLLOW makes open fail when the name is a symbolic link, instead of overwriting the
    // link's target.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error) *error = strerror(errno);
        return false;
    }
    // A file that existed keeps its old mode through O_CREAT.
    bool ok = fchmod(fd, 0600) == 0;
    size_t off = 0;
    while (ok && off < data.size()) {
        // write may take fewer bytes than asked, so off advances by what was accepted and the loop
        // goes on. An interrupted call is simply repeated.
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        off += size_t(n);
    }
    // This must run before close, which may change errno. A write that returns 0 sets no errno,
    // hence the fallback to EIO.
    if (!ok && error) *error = strerror(errno ? errno : EIO);
    // The descriptor is closed on success and failure alike. An error that surfaces only at close
    // still fails the call, but does not replace an earlier message.
    if (close(fd) != 0 && ok) {
        ok = false;
        if (error) *error = strerror(errno);
    }
    return ok;
}

// Returns the text as a double-quoted script literal, quotes included, so callers must not add
// their own. Other UTF-8 bytes are copied unchanged.
std::string scriptStringLiteral(const std::string& text)
{
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;  // no "</script>" however the text is used
        default:
            if (c < 0x20 || c == 0x7f) {
                char buf[8];
                snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            }
            // U+2028 and U+2029 end a line in older script engines.
            else if (c == 0xe2 && i + 2 < text.size() && uint8_t(text[i + 1]) == 0x80 &&
                     (uint8_t(text[i + 2]) == 0xa8 || uint8_t(text[i + 2]) == 0xa9)) {
                // The character takes three bytes in UTF-8, so the two after the current one are
                // skipped.
                out += uint8_t(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
                i += 2;
            }
            else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}

// Level digit, the caller's location, the text. The location is the last
// line of a stack taken inside the console method, that is the outermost
// caller, with parentheses removed so the first ")" closes it whatever the
// engine's stack format ("f@url:l:c" or "at f (url:l:c)").
const char* const kConsoleScript = R"JS((function() {
  function post(text) {
    try { window.webkit.messageHandlers.console_message_.postMessage(text); } catch (e) {}
  }
  window.addEventListener('error', function(e) {
    post('0 (' + e.filename + ':' + e.lineno + ':' + e.colno + ') ' + e.message);
  });
  if (!window.custom_saved_console_) window.custom_saved_console_ = window.console;
  function location() {
    var s = '';
    try { s = String(new Error().stack || ''); } catch (e) {}
    var lines = s.split('\n').filter(function(l) { return l.trim().length > 0; });
    return (lines.length ? lines[lines.length - 1] : '').replace(/[()]/g, '').trim();
  }
  function render(a) {
    try {
      if (a === undefined) return 'undefined';
      if (typeof a === 'object') return JSON.stringify(a);
      return String(a);
    } catch (e) {
      return String(e);
    }
  }
  function build(args) {
    var out = '';
    var k = 0;
    if (args.length > 0 && typeof args[0] === 'string') {
      var f = args[0];
      var p = 0;
      k = 1;
      for (;;) {
        var q = f.indexOf('%', p);
        if (q < 0 || q + 1 >= f.length) break;
        if (f.charAt(q + 1) === '%') {
          out += f.substring(p, q) + '%';
          p = q + 2;
          continue;
        }
        if (k >= args.length) break;
        out += f.substring(p, q) + render(args[k++]);
        p = q + 2;
      }
      out += f.substring(p);
    } else if (args.length > 0) {
      out += render(args[0]);
      k = 1;
    }
    for (; k < args.length; k++) out += ', ' + render(args[k]);
    return out;
  }
  function call(name, args) {
    var saved = window.custom_saved_console_;
    if (saved && typeof saved[name] === 'function') {
      try { saved[name].apply(saved, args); } catch (e) {}
    }
  }
  var levels = { log: 3, trace: 3, debug: 3, info: 2, warn: 1, error: 0 };
  var c = { custom: true };
  Object.keys(levels).forEach(function(name) {
    c[name] = function() {
      call(name, arguments);
      post(levels[name] + ' (' + location() + ') ' + build(Array.prototype.slice.call(arguments)));
    };
  });
  c.assert = function() {
    call('assert', arguments);
    if (arguments.length >= 1 && !arguments[0])
      post('0 (' + location() + ') ' + build(Array.prototype.slice.call(arguments, 1)));
  };
  window.console = c;
})();)JS";

// The script runs in the page because a blob URL can be resolved only there. It posts
// "mimeType:fileName;dataURL", the layout parsePostedBlob expects, so both must change together.
// Failures are only written to the page's console, and nothing is posted then.
std::string composeBlobDownloadScript(const std::string& url, const std::string& fileName, const std::string& mimeType)
{
    // The values go in as string literals: a quote in a file name must not
    // end the string and run as script.
    std::string s = "(function() {\n"
                    "  var url = " + scriptStringLiteral(url) + ";\n"
                    "  var fileName = " + scriptStringLiteral(fileName) + ";\n"
                    "  var mimeType = " + scriptStringLiteral(mimeType) + ";\n";
    // From here the script is fixed text using the variables set above. The passed file name gives
    // way to the download attribute of a link with this address, and both give way to "filename="
    // in the content-disposition header; a content-type header replaces the passed type.
    s += R"JS(  function findHref(searchedDocument, searchedHref) {
    var all = searchedDocument.querySelectorAll('[href]');
    for (var i = 0; i < all.length; i++) {
      if (all[i].href === searchedHref) return all[i];
    }
    var frames = searchedDocument.getElementsByTagName('iframe');
    for (var j = 0; j < frames.length; j++) {
      var d = null;
      try { d = frames[j].contentDocument; } catch (e) {}
      if (d) {
        var found = findHref(d, searchedHref);
        if (found) return found;
      }
    }
    return null;
  }
  async function download() {
    try {
      var res;
      try {
        res = await fetch(url, { credentials: 'include' });
      } catch (error) {
        console.log('fetch threw, error: ' + error + ', url: ' + url);
        return;
      }
      if (!res.ok) {
        console.log('Response status was not ok, status: ' + res.status + ', url: ' + url);
        return;
      }
      var element = findHref(document, url);
      if (element && element.getAttribute('download')) fileName = element.getAttribute('download');
      var disposition = res.headers.get('content-disposition');
      if (disposition) {
        var at = disposition.indexOf('filename=');
        if (at >= 0) {
          var name = disposition.substring(at + 9).split(';')[0].trim();
          if (name.length > 1 && name.charAt(0) === '"' && name.charAt(name.length - 1) === '"')
            name = name.substring(1, name.length - 1);
          fileName = name;
        }
      }
      var type = res.headers.get('content-type');
      if (type) mimeType = type;
      var blob;
      try {
        blob = await res.blob();
      } catch (error) {
        console.log('res.blob() threw, error: ' + error + ', url: ' + url);
        return;
      }
      var reader = new FileReader();
      reader.onload = function() {
        window.webkit.messageHandlers.save_base64_blob_data_.postMessage(mimeType + ':' + fileName + ';' + reader.result);
      };
      reader.onerror = function() {
        console.log('FileReader threw, error: ' + reader.error);
      };
      reader.readAsDataURL(blob);
    } catch (err) {
      console.log('Javascript error while downloading document, url: ' + url + ', err: ' + err);
    }
  }
  download();
})();
null;
)JS";
    return s;
}

std::optional<std::string> consoleLogLine(const std::string& body, bool logBrowser)
{
    if (body.empty()) return std::nullopt;
    // Level 3 is what kConsoleScript gives log, trace and debug; these pass only with logBrowser
    // on.
    if (!logBrowser && body[0] == '3') return std::nullopt;
    // "L (location) message": the location starts after "L (".
    if (body.size() < 5) return std::nullopt;
    // Leaving out the last two characters guarantees that a blank and at least one message
    // character follow the parenthesis found, so the substr at the end stays in range.
    size_t close = body.substr(0, body.size() - 2).find(')');
    if (close == std::string::npos || close < 3) return std::nullopt;
    std::string location = body.substr(3, close - 3);
    std::string file, line;
    size_t last = location.rfind(':');
    if (last != std::string::npos) {
        // The zero checks here and below keep the index minus one from wrapping around. An error
        // without a file name gives ":12:5", where earlier is 0 and file stays empty.
        size_t earlier = last ? location.rfind(':', last - 1) : std::string::npos;
        if (earlier != std::string::npos) {
            line = location.substr(earlier + 1, last - earlier - 1);
            size_t slash = earlier ? location.rfind('/', earlier - 1) : std::string::npos;
            size_t from = slash == std::string::npos ? 0 : slash + 1;
            file = location.substr(from, earlier - from);
        }
        else {
            line = location.substr(0, last);
        }
    }
    return "(" + file + "," + line + ") " + body.substr(close + 2);
}

// Splits "image/png:a.png;data:image/png;base64,..." into the name "a.png" and the decoded bytes;
// the type is discarded. The name is returned as the page sent it.
std::optional<PostedBlob> parsePostedBlob(const std::string& body)
{
    size_t colon = body.find(':');
    if (colon == std::string::npos) return std::nullopt;
    // The search starts after the colon because the type may hold a semicolon itself, as in
    // "text/plain;charset=utf-8:a.txt;data:...".
    size_t semi = body.find(';', colon + 1);
    if (semi == std::string::npos) return std::nullopt;
    PostedBlob b;
    b.fileName = body.substr(colon + 1, semi - colon - 1);
    // The data URL repeats the type, parameters included, so the payload is found by its marker,
    // which is 8 characters long. Without a marker, everything after the name is decoded as
    // Base64.
    size_t marker = body.find(";base64,", semi + 1);
    std::string data = marker == std::string::npos ? body.substr(semi + 1) : body.substr(marker + 8);
    b.data = decodeBase64IgnoringUnknown(data);
    return b;
}

}  // namespace webview
