/*
 * Offers one ringer device with a ringtone list and a notification-tone list, and plays or stops
 * tones through the shell. The constructor gives each list text to a RingerList cursor, which
 * scans for row markers and decodes values into its own buffers. To play, an identifier is
 * resolved to a name first; ringtones also switch the audio driver's ringing state. Query answers
 * are posted and counted in pending, so a close completes only after the posted work has run.
 */
#include "deviceio/ios_ringer.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "deviceio/ios_dsp.h"
#include "deviceio/platform/ios_shell.h"
#include "deviceio/selected_devices.h"

#define LOG(...) \
    do { \
        if (log) log->Log(LOG_DEVICE_IO, __VA_ARGS__); \
    } while (0)

namespace {

const char TITLE[] = "' title='";
const char FILE_SCHEME[] = "file://";
// Both markers are 11 characters long, opening quote included; one of another length would
// misplace every value read.
constexpr unsigned MARKER_LENGTH = 11;

void put_utf8(char*& out, unsigned long v)
{
    if (v <= 0x7F) {
        *out++ = char(v);
    }
    else if (v <= 0x7FF) {
        *out++ = char(0xC0 | (v >> 6));
        *out++ = char(0x80 | (v & 0x3F));
    }
    else if (v <= 0xFFFF) {
        *out++ = char(0xE0 | (v >> 12));
        *out++ = char(0x80 | ((v >> 6) & 0x3F));
        *out++ = char(0x80 | (v & 0x3F));
    }
    else {
        *out++ = '.';
    }
}

// Copies the value after from up to the next "'" into buffer; false when it
// has no end or does not fit (never cut: a cut name would play another file).
bool copy_value(const char* from, char* buffer, unsigned size)
{
    const char* end = strchr(from, '\'');
    // The closing zero byte needs room too: a 256-byte title buffer takes at most 255 bytes,
    // counted before decoding.
    if (!end || unsigned(end - from) >= size) return false;
    memcpy(buffer, from, size_t(end - from));
    buffer[end - from] = 0;
    ringer_xml_decode(buffer, buffer, 0xFFFF);
    return true;
}

}  // namespace

// Copies characters until a semicolon closes an open entity, then steps back and writes the
// decoded character over the copied entity. maximum limits the characters read, not the bytes
// written.
unsigned ringer_xml_decode(char* destination, const char* source, unsigned maximum)
{
    char* out = destination;
    char* entity = nullptr;     // where the open entity's "&" was written
    unsigned n = 0;
    for (; *source && n < maximum; source++, n++) {
        char c = *source;
        if (entity && c == ';') {
            *out = 0;
            const char* e = entity;     // "&..." as copied
            char* at = entity;
            unsigned long v = 0;
            if (e[1] == '#') {
                const char* digits = e + 2;
                int base = 10;
                if (*digits == 'x') {
                    base = 16;
                    digits++;
                }
                char* stop;
                v = *digits ? strtoul(digits, &stop, base) : 0;
                // strtoul itself would accept a sign, so signs are refused here. For &#x41; the
                // digits are 41 in base 16, v is 65 and an A is written; &#xZZ; leaves a plain
                // ampersand.
                if (*digits && !*stop && digits[0] != '-' && digits[0] != '+')
                    put_utf8(at, v > 0x10FFFF ? 0x10000 : v);
                else
                    *at++ = '&';
            }
            else {
                static const struct {
                    const char* name;
                    const char* text;
                } named[] = {{"&lt", "<"},     {"&gt", ">"},      {"&amp", "&"},
                             {"&quot", "\""},  {"&apos", "'"},    {"&nbsp", "\xC2\xA0"}};
                const char* text = "&";
                for (auto& k : named)
                    if (!strcmp(e, k.name)) text = k.text;
                size_t len = strlen(text);
                memmove(at, text, len);
                at += len;
            }
            out = at;
            entity = nullptr;
            continue;
        }
        // A second ampersand before any semicolon starts a new entity, and the earlier one stays
        // as ordinary text.
        if (c == '&') entity = out;
        *out++ = c;
    }
    // An entity left open at the end is dropped.
    if (entity) out = entity;
    *out = 0;
    return unsigned(out - destination);
}

// Keeps only the pointers, so both strings must stay in place and unchanged for as long as the
// list is used.
void RingerList::Init(const char* t, const char* m)
{
    text = t ? t : "";
    marker = m;
    index = 0;
    position = nullptr;
    const char* first = strstr(text, marker);
    position = first ? first + MARKER_LENGTH : nullptr;
    count = 0;
    while (Seek(count)) count++;
}

// Moves on from the last row reached, so reading rows in order scans the text once; a lower row
// restarts from the first marker. With three rows, Seek(3) fails and leaves index at 3 and
// position null.
bool RingerList::Seek(unsigned i)
{
    if (i < index) {
        index = 0;
        const char* first = strstr(text, marker);
        position = first ? first + MARKER_LENGTH : nullptr;
    }
    while (index < i && position) {
        const char* next = strstr(position, marker);
        position = next ? next + MARKER_LENGTH : nullptr;
        index++;
    }
    return index == i && position;
}

const char* RingerList::Ident(unsigned i)
{
    if (!Seek(i)) return nullptr;
    return copy_value(position, ident, IDENT_SIZE) ? ident : nullptr;
}

// The result lasts until the next Title call on this list; Ident fills a separate buffer, so both
// can be held.
const char* RingerList::Title(unsigned i)
{
    if (!Seek(i)) return nullptr;
    const char* t = strstr(position, TITLE);
    if (!t) return nullptr;
    return copy_value(t + sizeof(TITLE) - 1, title, TITLE_SIZE) ? title : nullptr;
}

IRinger* IRinger::Create(IIoMux* iomux, IInstanceLog* log)
{
    return new ios_ringer(iomux, log);
}

ios_ringer::ios_ringer(IIoMux* iomux, IInstanceLog* log) : iomux(iomux), log(log)
{
    ringtones.Init(ios_shell()->ringtone_list(), "<tune tag='");
    tones.Init(ios_shell()->notification_tone_list(), "<tone tag='");
    name[0] = 0;
}

const char* ios_ringer::GetDeviceDisplayName(unsigned)
{
    return ios_shell()->localized(IOS_TEXT_SPEAKER);
}

// Gives a checked file identifier back as it came, or the decoded title of the row whose tag
// equals ident. The result sits in the one name buffer, which later lookups overwrite.
const char* ios_ringer::Resolve(RingerList& list, const char* ident)
{
    if (!ident) return nullptr;
    if (!strncmp(ident, FILE_SCHEME, sizeof(FILE_SCHEME) - 1)) {
        // Web apps send file identifiers: only files inside the documents
        // directory play, so a web app cannot have any file on the system read.
        if (strlen(ident) >= NAME_SIZE) return nullptr;
        const char* docs = ios_shell()->documents_directory();
        char real[PATH_MAX], root[PATH_MAX];
        if (!docs || !*docs || !realpath(docs, root) || !realpath(ident + sizeof(FILE_SCHEME) - 1, real)) {
            LOG("ios_ringer::Resolve %s not found", ident);
            return nullptr;
        }
        size_t n = strlen(root);
        // The slash check keeps out siblings with the same beginning: with root /a/docs,
        // /a/docs2/x matches seven characters but then has a 2.
        if (strncmp(real, root, n) != 0 || real[n] != '/') {
            LOG("ios_ringer::Resolve %s is outside the documents", ident);
            return nullptr;
        }
        strcpy(name, ident);
        return name;
    }
    size_t len = strlen(ident);
    const char* p = list.text;
    while ((p = strstr(p, list.marker))) {
        p += MARKER_LENGTH;
        const char* end = strchr(p, '\'');
        if (!end) return nullptr;
        if (size_t(end - p) == len && !memcmp(p, ident, len)) {
            const char* t = strstr(end, TITLE);
            if (!t) return nullptr;
            return copy_value(t + sizeof(TITLE) - 1, name, NAME_SIZE) ? name : nullptr;
        }
    }
    return nullptr;
}

const char* ios_ringer::Device(const char* device)
{
    if (!device) return nullptr;
    const char* lf = strchr(device, '\n');
    return lf ? lf + 1 : device;
}

// Sets the ringing state before the tone starts, and tells the driver only when that state
// changes. An identifier that resolves to nothing still reaches the shell, as a null name.
void ios_ringer::PlayRingtone(const char* device, int, const char* ident)
{
    if (playing) ios_phone_stop_ringtone();
    if (!ringing) {
        ringing = true;
        if (ios_dsp* dsp = ios_dsp::Instance()) dsp->SetRinging(true);
    }
    ios_phone_play_ringtone(Device(device), Resolve(ringtones, ident), 1);
    playing = true;
}

void ios_ringer::StopRingtone(const char*)
{
    if (playing) {
        ios_phone_stop_ringtone();
        playing = false;
    }
    if (ringing) {
        ringing = false;
        if (ios_dsp* dsp = ios_dsp::Instance()) dsp->SetRinging(false);
    }
}

// Replaces a playing ringtone but leaves ringing set, so the driver keeps its ringing state until
// StopRingtone.
void ios_ringer::PlayTone(const char* device, int, const char* ident)
{
    if (playing) ios_phone_stop_ringtone();
    ios_phone_play_notification_tone(Device(device), Resolve(tones, ident), 1);
    playing = true;
}

void ios_ringer::QueryDevices(void* context)
{
    if (closing) return;
    pending++;
    // The cast picks the base that carries the work, and so which IoExec overload answers.
    iomux->SetExec(static_cast<UIoExecSubclass<ios_ringer_query_devices>*>(this), context);
}

void ios_ringer::QueryRingtones(void* context)
{
    if (closing) return;
    pending++;
    iomux->SetExec(static_cast<UIoExecSubclass<ios_ringer_query_ringtones>*>(this), context);
}

void ios_ringer::QueryTones(void* context)
{
    if (closing) return;
    pending++;
    iomux->SetExec(static_cast<UIoExecSubclass<ios_ringer_query_tones>*>(this), context);
}

// Handlers call this last, because it may report the close. With two queries waiting when Close is
// called, pending becomes 3 and the third call reports.
void ios_ringer::Done()
{
    pending--;
    if (closing && pending == 0 && user) user->CloseRingerComplete();
}

void ios_ringer::IoExec(ios_ringer_query_devices*, void* context)
{
    if (user) user->RingerDeviceList(context);
    Done();
}

void ios_ringer::IoExec(ios_ringer_query_ringtones*, void* context)
{
    if (user) user->RingtoneList(context);
    Done();
}

void ios_ringer::IoExec(ios_ringer_query_tones*, void* context)
{
    if (user) user->ToneList(context);
    Done();
}

// Counts itself as posted work, so a close with no open queries still completes; earlier queries
// are still answered.
void ios_ringer::Close()
{
    closing = true;
    pending++;
    iomux->SetExec(static_cast<UIoExecSubclass<ios_ringer_close>*>(this), nullptr);
}

void ios_ringer::IoExec(ios_ringer_close*, void*)
{
    Done();
}
