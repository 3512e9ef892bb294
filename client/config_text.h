// The configuration file as a person may have written it by hand: what an
// editor puts in front of the text (a byte-order mark) is read as the editor
// meant it, and a text that is no JSON document is described where it goes
// wrong, so that the person can mend it.
#pragma once

#include <string>

// Takes a byte-order mark off the front of text: a UTF-8 one is dropped, a
// UTF-16 one (either byte order) has the text turned into UTF-8. False, with
// *why said, when the UTF-16 text is broken (an odd length or an unpaired
// surrogate).
bool ConfigTextToUtf8(std::string* text, std::string* why);

// Why text is no JSON document (RFC 8259), as "line L, column C: what", the
// column counted in characters from 1; empty when it is one. Containers
// nested deeper than maxDepth count as wrong too.
std::string ConfigTextProblem(const std::string& text, unsigned maxDepth);

// Whether text may hold an escape the reader would not keep as written
// (\u0000, or half of a character written as two): a quick look, which
// ConfigTextProblem then confirms, saying where.
bool ConfigTextMayLoseEscapes(const std::string& text);

// The file a path names once its links are followed: a person who keeps
// the settings elsewhere (with other dotfiles, say) and links them here
// means the linked file. A link whose target is not there yet names that
// target all the same; the path itself when it is no link, or when the
// links go round.
std::string ConfigFileFollowLinks(const std::string& path);
