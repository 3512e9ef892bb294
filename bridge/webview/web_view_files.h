// What the web view controller does with files and page scripts that needs
// no web view: Base64, file names from outside, the folder downloads land
// in, the two scripts it puts into pages and the parsing of the console
// lines they post.
#pragma once

#include <optional>
#include <string>

namespace webview {

// Standard Base64 (RFC 4648 alphabet, "=" padding); empty for empty input.
std::string encodeBase64WithData(const std::string& bytes);
// Strict decoding: blanks, tabs, line feeds, form feeds and carriage returns
// are skipped; the rest must be whole groups of four from the alphabet, with
// "=" only as padding in the third and fourth place of the last group.
// Nothing otherwise.
std::optional<std::string> decodeBase64WithString(const std::string& text);
// Lenient decoding of posted data: characters outside the alphabet are
// skipped, "=" ends the data.
std::string decodeBase64IgnoringUnknown(const std::string& text);

// A file name from outside (a server's suggestion, Content-Disposition, a
// page's posted blob) made safe to store: its last path component without
// control characters; empty, "." or ".." become "download".
std::string safeFileName(const std::string& name);

// The last path component of an address's path (no query, no fragment),
// percent escapes decoded.
std::string lastPathComponentOfUrl(const std::string& url);

// Writes data as dir/name, readable and writable by the owner only (the
// platform's complete file protection). Creates dir when missing. On
// failure error holds the system's description.
bool writeProtectedFile(const std::string& dir, const std::string& name, const std::string& data, std::string* error);

// A text as a script string literal (JSON rules, plus U+2028/U+2029 escaped).
std::string scriptStringLiteral(const std::string& text);

// The console script put into every frame of every configured web view.
extern const char* const kConsoleScript;

// The script that fetches a blob address and posts it back as
// "MIME:name;data-address" to "save_base64_blob_data_".
std::string composeBlobDownloadScript(const std::string& url, const std::string& fileName, const std::string& mimeType);

// The log line for a body posted to "console_message_", or nothing when it
// is dropped (level 3 unless the log-browser flag is set) or malformed.
std::optional<std::string> consoleLogLine(const std::string& body, bool logBrowser);

// A body posted to "save_base64_blob_data_": "MIME:name;data".
struct PostedBlob {
    std::string fileName;   // as posted (not yet made safe)
    std::string data;       // decoded bytes
};
std::optional<PostedBlob> parsePostedBlob(const std::string& body);

}  // namespace webview
