// The address book behind the core's contacts search and lookup: vCard
// files read as python3-vobject reads them, the list in python3-icu's order,
// searches, lookups, the paging of the answers, photo chunks, bad files and
// the change watch on a real loop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include "shell/address_book.h"
#include "bridge/ios_data.h"
#include "bridge/ios_event.h"
#include "bridge/ios_tables.h"
#include "shell/platform/address_book_folder.h"
#include "tests/shell/vcard_fixture.h"
#include "tests/runtime/loop_helpers.h"

namespace {

using vcard_test::Base64;
using vcard_test::Folded;

const char PYTHON[] = "/usr/bin/python3";

// Tries the import in a child interpreter and takes exit status 0 as yes. The access check comes
// first, so no shell is started where the interpreter is absent.
bool PythonHas(const char* module)
{
    std::string cmd = std::string(PYTHON) + " -c 'import " + module + "' 2>/dev/null";
    return access(PYTHON, X_OK) == 0 && system(cmd.c_str()) == 0;
}

// Runs the script from a temporary file, so that args reach it as sys.argv[1] and onwards, and
// returns what it prints. The result is empty when the file or the pipe cannot be opened. The args
// go into a shell command line unquoted, so blanks separate arguments.
std::string RunPython(const std::string& script, const std::string& args)
{
    char path[] = "/tmp/address_book_pyXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "";
    if (write(fd, script.data(), script.size()) != ssize_t(script.size())) {}
    close(fd);
    std::string out;
    if (FILE* f = popen((std::string(PYTHON) + " " + path + " " + args).c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
        pclose(f);
    }
    unlink(path);
    return out;
}

// Repeatable bytes that differ from one chunk to the next. With i * 131 alone the pattern would
// repeat every 256 bytes, and since 64000 is 250 * 256, the chunk at 64000 would equal the one at
// 0. The i / 7 term shifts it, so a chunk taken from the wrong offset is noticed.
std::string Photo(size_t n)
{
    std::string p(n, '\0');
    for (size_t i = 0; i < n; i++) p[i] = char((i * 131 + i / 7) & 0xff);
    return p;
}

// A fresh directory under /tmp with a Contacts folder in it, removed with its contents by the
// destructor. AddressBookFolder gets dir, the parent, while the cards are written to Contacts().
struct TempDocuments {
    std::string dir;
    TempDocuments()
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char t[] = "/tmp/address_book_testXXXXXX";
        dir = mkdtemp(t);
        mkdir((dir + "/Contacts").c_str(), 0700);
    }
    ~TempDocuments() { system(("rm -rf '" + dir + "'").c_str()); }
    std::string Contacts() const { return dir + "/Contacts"; }
    void Write(const std::string& name, const std::string& text) const
    {
        // The stream is a temporary, so the file is flushed and closed by the time Write returns.
        std::ofstream(Contacts() + "/" + name, std::ios::binary) << text;
    }
};

// A fixed address book.
class Book : public AddressBookSource {
public:
    bool Authorized() const override { return authorized; }
    const std::vector<AddressBookRecord>& People() override { return people; }
    const VCardPerson* Person(int32_t id) override
    {
        // An id in gone is refused here but still listed by People(), which plays a person removed
        // after the list was read.
        if (gone.count(id)) return nullptr;
        for (const AddressBookRecord& r : people)
            if (r.recordID == id) return &r.person;
        return nullptr;
    }
    // Takes the property lines of a card and puts the frame around them. The card text must end in
    // a line break, or END:VCARD would run into its last property. Record ids count from 1 in the
    // order of adding, which is what contactsphoto1.png in the tests relies on.
    void Add(const std::string& card)
    {
        std::string text = "BEGIN:VCARD\r\nVERSION:3.0\r\n" + card + "END:VCARD\r\n";
        for (VCardPerson& p : vcard_parse(text.data(), text.size(), "book", VCardLog()))
            people.push_back({int32_t(people.size() + 1), p});
    }
    bool authorized = true;
    std::vector<AddressBookRecord> people;
    std::set<int32_t> gone;
};

// One recorded call to the core. The event is 13 or 15 for search and lookup messages, 14 for the
// request to ask for more, and 16 for a photo chunk; the fields from last onwards are filled for
// 16 alone.
struct Call {
    int event;
    std::string ref, json;
    bool last = false;
    int offset = 0, size = 0;
    std::string bytes = {};
};

// Stands in for the core by appending every call to one list, so the tests can check the order
// across the different kinds of calls as well as their contents.
class Core : public ContactsCoreCalls {
public:
    void ContactsResult(int event, const std::u16string& ref, const std::u16string& json) override
    {
        calls.push_back({event, ios_utf8(ref), ios_utf8(json)});
    }
    void ContactsSearchMore() override { calls.push_back({14, "", ""}); }
    void WebserverGetResult(const std::u16string& context, bool last, int offset, int size, IosData* photo) override
    {
        Call c{16, ios_utf8(context), ""};
        c.last = last;
        c.offset = offset;
        c.size = size;
        // The data object spans the whole photo, and offset and size mark the chunk within it. The
        // bytes are copied out here, so the record does not depend on how long the object lives.
        if (photo) c.bytes.assign(reinterpret_cast<const char*>(photo->Bytes()) + offset, size_t(size));
        calls.push_back(c);
    }
    // The names ("dn") of the info messages, "|" for each call 14, the final "mt".
    std::vector<std::string> Names() const
    {
        std::vector<std::string> out;
        for (const Call& c : calls) {
            if (c.event == 14) out.push_back("|");
            // The search text is six characters long, hence dn + 6 for the start of the name,
            // which runs to the next quote. A final message has no "dn" and is added as its whole
            // JSON.
            size_t dn = c.json.find("\"dn\":\"");
            if (dn != std::string::npos) out.push_back(c.json.substr(dn + 6, c.json.find('"', dn + 6) - dn - 6));
            else if (c.event == 13 || c.event == 15) out.push_back(c.json);
        }
        return out;
    }
    std::vector<Call> calls;
};

// Runs one search from an empty record and returns the names found. The answers are expected
// before formsContactsSearch returns. Dropping the last entry suits books small enough for one
// turn; with more hits the turn ends in a call 14, and that would be dropped instead of the final
// message.
std::vector<std::string> Search(AddressBookContacts& a, Core& core, const std::u16string& pattern)
{
    core.calls.clear();
    a.formsContactsSearch(u"ref", pattern);
    std::vector<std::string> names = core.Names();
    if (!names.empty()) names.pop_back();   // the final message
    return names;
}

}  // namespace

// The same fixture files as python3-vobject reads them: names, company,
// title, phones with their types, e-mail addresses, sip entries and photos.
TEST(AddressBookVCard, ReadsTheFieldsVobjectReads)
{
    if (!PythonHas("vobject")) GTEST_SKIP() << "python3-vobject is not installed";
    TempDocuments docs;
    std::string photo = Photo(3000);
    // The first card has an escaped comma, TYPE given both as a list and as repeated parameters, a
    // grouped item1.EMAIL, an xmpp address that must not count as sip, and a folded photo. The
    // second has a folded note.
    docs.Write("a.vcf",
               "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Leeds;Ann;;;\r\nFN:Ann Leeds\r\nORG:Smithers & Co;Sales\r\n"
               "TITLE:Head of\\, Sales\r\nTEL;TYPE=CELL:+49 (171) 555-01\r\nTEL;TYPE=WORK,VOICE:030 1234-5\r\n"
               "TEL;TYPE=HOME;TYPE=FAX:030 999\r\nitem1.EMAIL;TYPE=INTERNET,WORK:ann@example.com\r\n"
               "IMPP:sip:ann@pbx.example\r\nIMPP:xmpp:ann@chat.example\r\n" +
                   Folded("PHOTO;ENCODING=b;TYPE=PNG:" + Base64(photo)) +
                   "END:VCARD\r\n"
                   "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Annan;Lee;;;\r\nFN:Lee Annan\r\nTEL;TYPE=HOME:+44 20 7946\r\n"
                   "NOTE:a long note folded\r\n  over two lines\r\nEND:VCARD\r\n");
    // The second file has bare LF line ends, a quoted TYPE list and a tel: URI. The literals are
    // split after some escapes because a hex escape would otherwise take in the following letter
    // a.
    docs.Write("b.vcf",
               "BEGIN:VCARD\nVERSION:4.0\nN:\xc3\x96zt\xc3\xbcrk;\xc3\x87" "a\xc4\x9f" "la;;;\nFN:\xc3\x87" "a\xc4\x9f" "la\n"
               "TEL;TYPE=\"cell,voice\";VALUE=uri:tel:+90-212-555\nEMAIL:c@example.org\nEND:VCARD\n");
    // Prints one line per card with the fields separated by bars. Files are read in sorted order,
    // types are sorted and in capitals, tel: and sip: prefixes are cut off, and the photo is given
    // as its length, so that the C++ side can build the same text.
    const char script[] = R"PY(
import sys, glob, os, vobject
for path in sorted(glob.glob(os.path.join(sys.argv[1], '*.vcf'))):
    for card in vobject.readComponents(open(path, encoding='utf-8').read()):
        c = card.contents
        n = card.n.value if 'n' in c else None
        tels = []
        for t in c.get('tel', []):
            v = t.value[4:] if t.value.lower().startswith('tel:') else t.value
            types = sorted(x.upper() for p in t.params.get('TYPE', []) for x in p.split(','))
            tels.append(v + '/' + ','.join(types))
        sip = [i.value[4:] for i in c.get('impp', []) if i.value.lower().startswith('sip:')]
        photo = len(card.photo.value) if 'photo' in c else 0
        print('|'.join([n.given if n else '', n.family if n else '',
                        card.org.value[0] if 'org' in c else '', card.title.value if 'title' in c else '',
                        ';'.join(tels), ';'.join(e.value for e in c.get('email', [])), ';'.join(sip), str(photo)]))
)PY";
    std::string theirs = RunPython(script, docs.Contacts());
    // No output means that the script did not run through, which would make the comparison below
    // meaningless.
    ASSERT_FALSE(theirs.empty());

    std::vector<std::string> log;
    AddressBookFolder folder(nullptr, docs.dir, [&](const std::string& l) { log.push_back(l); });
    std::string ours;
    for (const AddressBookRecord& r : folder.People()) {
        const VCardPerson& p = r.person;
        std::string tels, emails, sip;
        for (const VCardValue& t : p.phones) {
            // The TYPE parameters behind the label, as vobject lists them.
            static const std::map<VCardLabel, const char*> types = {
                {VCardLabel::MOBILE, "CELL"}, {VCardLabel::WORK, "VOICE,WORK"}, {VCardLabel::HOME_FAX, "FAX,HOME"},
                {VCardLabel::HOME, "HOME"}};
            // at() throws for a label outside the map, so an unexpected label fails the test
            // rather than passing as an empty type.
            tels += (tels.empty() ? "" : ";") + t.value + "/" + types.at(t.label);
        }
        for (const VCardValue& e : p.emails) emails += (emails.empty() ? "" : ";") + e.value;
        for (const std::string& s : p.sip) sip += (sip.empty() ? "" : ";") + s;
        ours += p.firstName.value_or("") + "|" + p.lastName.value_or("") + "|" + p.organization.value_or("") + "|" +
                p.jobTitle.value_or("") + "|" + tels + "|" + emails + "|" + sip + "|" +
                std::to_string(p.image.size()) + "\n";
    }
    // vobject lists the 4.0 card's quoted TYPE as one value: "CELL,VOICE".
    size_t v = theirs.find("/CELL,VOICE");
    // The 11 characters are the length of "/CELL,VOICE"; the slash ties the match to the start of
    // a type list.
    if (v != std::string::npos) theirs.replace(v, 11, "/CELL");
    EXPECT_EQ(ours, theirs);
    EXPECT_TRUE(log.empty());
    // The text above compares photo lengths alone; this compares the bytes for the first card.
    EXPECT_EQ(folder.People()[0].person.image, photo);
}

// The list in python3-icu's order: first name, then last name, secondary
// strength (case aside, accents count), digits by value; equal names keep
// the book's order.
TEST(AddressBookContacts, ListInIcuOrder)
{
    if (!PythonHas("icu")) GTEST_SKIP() << "python3-icu is not installed";
    // The rows are chosen for the rules of the order: "Ann 9" comes before "Ann 10" by value, "ann
    // Lee" and "Ann lee" are equal and keep their input order, and Bob appears with no last name,
    // with 2 and with 10.
    std::vector<std::pair<std::string, std::string>> names = {
        {"emile", "Zola"}, {"\xc3\x89mile", "Arnaud"}, {"Emile", "arnaud"}, {"Ann 10", ""}, {"Ann 9", ""},
        {"ann", "Lee"}, {"Ann", "lee"}, {"", "Zed"}, {"Zo\xc3\xab", "B"}, {"zoe", "A"}, {"\xc3\x85sa", "K"},
        {"Bob", ""}, {"bob", "2"}, {"Bob", "10"},
    };
    Book book;
    std::string input;
    for (auto& n : names) {
        book.Add("N:" + n.second + ";" + n.first + ";;;\r\nORG:x\r\n");
        input += n.first + "\t" + n.second + "\n";
    }
    // The key is the pair of first and last name, so the last name decides only between equal
    // first names. Python's sort is stable, which gives equal pairs the order of the input, the
    // same as the book's.
    const char script[] = R"PY(
import sys, icu
c = icu.Collator.createInstance(icu.Locale('en_US'))
c.setStrength(icu.Collator.SECONDARY)
c.setAttribute(icu.UCollAttribute.NUMERIC_COLLATION, icu.UCollAttributeValue.ON)
rows = [l.rstrip('\n').split('\t') for l in open(sys.argv[1], encoding='utf-8')]
for f, l in sorted(rows, key=lambda r: (c.getSortKey(r[0]), c.getSortKey(r[1]))):
    print(f + '\t' + l)
)PY";
    char path[] = "/tmp/address_book_namesXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, input.data(), input.size()), ssize_t(input.size()));
    close(fd);
    std::string theirs = RunPython(script, path);
    unlink(path);
    Core core;
    AddressBookContacts a(&book, &core, "en_US");
    std::string ours;
    for (const Contact& c : a.allContactsFromAddressBook_()) ours += c.firstName + "\t" + c.lastName + "\n";
    EXPECT_EQ(ours, theirs);
}

TEST(AddressBookContacts, SearchByNamePrefixCompanyOrFullNumber)
{
    Book book;
    // The number is matched without its blanks, brackets and hyphen: +49 (30) 1234-5 is found as
    // +493012345.
    book.Add("N:Leeds;Ann;;;\r\nTEL;TYPE=CELL:+49 (30) 1234-5\r\n");
    book.Add("N:Annan;Lee;;;\r\n");
    book.Add("N:Lee;Annabel;;;\r\n");
    book.Add("N:Jones;Bo;;;\r\nORG:Smithers\r\nTEL;TYPE=WORK,FAX:0301111\r\n");
    book.Add("N:\xc3\x96zt\xc3\xbcrk;\xc3\x89mile;;;\r\n");
    // With neither name nor company, an e-mail address serves as the display name. The WORK
    // address is expected although the HOME one is listed first.
    book.Add("EMAIL;TYPE=HOME:home@example.com\r\nEMAIL;TYPE=WORK:work@example.com\r\n");
    Core core;
    AddressBookContacts a(&book, &core, "en_US");
    // The words of a pattern match the beginnings of the first and last name in either order. For
    // "ann lee", Ann Leeds fits as Ann and Leeds, Annabel Lee as Annabel and Lee, and Lee Annan
    // with the words swapped. The expected names stand in list order, so the comparison checks the
    // order too.
    struct Case {
        std::u16string pattern;
        std::vector<std::string> names;
    } cases[] = {
        {u"ann lee", {"Ann Leeds", "Annabel Lee", "Lee Annan"}},
        {u"lee ann", {"Ann Leeds", "Annabel Lee", "Lee Annan"}},
        {u"ANN", {"Ann Leeds", "Annabel Lee", "Lee Annan"}},
        {u"annab", {"Annabel Lee"}},
        {u"smith", {"Bo Jones"}},
        {u"smith x", {"Bo Jones"}},   // the company by the first word
        {u"emile", {"\xc3\x89mile \xc3\x96zt\xc3\xbcrk"}},
        {u"OZT", {"\xc3\x89mile \xc3\x96zt\xc3\xbcrk"}},
        {u"+493012345", {"Ann Leeds"}},
        {u"+49301234", {}},            // the full number only
        {u"0301111", {}},              // faxes are not dialled
        {u"work@", {"work@example.com"}},
        {u"  ann  leeds", {"Ann Leeds"}},
        {u"zz", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(Search(a, core, c.pattern), c.names) << ios_utf8(c.pattern);
    // A pattern of blanks alone has no word to test, so everyone in the book is a hit.
    EXPECT_EQ(Search(a, core, u"   ").size(), book.people.size());
    // The record still holds the search just made; its last call is the final message, carrying
    // the reference given by the caller.
    EXPECT_EQ(core.calls.back().json, "{\"mt\":\"SearchResult\"}");
    EXPECT_EQ(core.calls.back().ref, "ref");
}

// Under the C or POSIX locale (no LANG, as for a service) ICU's default is
// en_US_POSIX, whose order tells capitals from small letters at the first
// level; the search still ignores case and diacritics.
TEST(AddressBookContacts, SearchIgnoresCaseUnderThePosixLocale)
{
    UErrorCode status = U_ZERO_ERROR;
    // The default locale belongs to the whole process, so it is kept here and set again at the end
    // for the tests that follow.
    icu::Locale saved = icu::Locale::getDefault();
    icu::Locale::setDefault(icu::Locale("en_US_POSIX"), status);
    ASSERT_TRUE(U_SUCCESS(status));
    Book book;
    book.Add("N:Leeds;Ann;;;\r\n");
    book.Add("N:\xc3\x96zt\xc3\xbcrk;\xc3\x89mile;;;\r\n");
    Core core;
    // Built after the default was changed and, unlike in the other tests, without naming a locale,
    // so the POSIX default is the one in effect.
    AddressBookContacts a(&book, &core);
    EXPECT_EQ(Search(a, core, u"ann lee"), std::vector<std::string>{"Ann Leeds"});
    EXPECT_EQ(Search(a, core, u"ozt"), std::vector<std::string>{"\xc3\x89mile \xc3\x96zt\xc3\xbcrk"});
    icu::Locale::setDefault(saved, status);
}

TEST(AddressBookContacts, InfoMessageOfAPerson)
{
    Book book;
    // Several properties come twice to show which one is sent: the WORK entries of URL and ADR win
    // although HOME comes first. IPHONE counts as mobile, while the pager and the untyped number
    // both end up under telephonenumber.
    book.Add("N:Leeds;Ann;;;\r\nORG:Smithers\r\nTITLE:Sales\r\nURL;TYPE=HOME:http://h\r\nURL;TYPE=WORK:http://w\r\n"
             "ADR;TYPE=HOME:;;1 Home St;Hometown;;111;UK\r\nADR;TYPE=WORK:;;2 Work Rd;Berlin;BE;10115;Germany\r\n"
             "TEL;TYPE=WORK,FAX:030 1\r\nTEL;TYPE=CELL:0171 2\r\nTEL;TYPE=IPHONE:0172 3\r\nTEL;TYPE=HOME:030 4\r\n"
             "TEL;TYPE=PAGER:030 5\r\nTEL:030 6\r\nEMAIL:a@x\r\nEMAIL;TYPE=WORK:b@x\r\nIMPP:sip:ann@pbx\r\n"
             "PHOTO;ENCODING=b;TYPE=PNG:AAEC\r\n");
    book.Add("N:;Bo;;;\r\n");
    Core core;
    AddressBookContacts a(&book, &core, "en_US");
    // The photo address is this base followed by /contactsphoto, the record id and .png; Ann was
    // added first and so has id 1.
    a.webserver_url = u"http://127.0.0.1:8080/client";
    EXPECT_EQ(Search(a, core, u"ann").size(), 1u);
    EXPECT_EQ(core.calls[0].event, 13);
    EXPECT_EQ(core.calls[0].json,
              "{\"mt\":\"SearchInfo\",\"dn\":\"Ann Leeds\",\"relevance\":2000,\"type\":\"contact\",\"adjust\":true,"
              "\"photourl\":\"http://127.0.0.1:8080/client/contactsphoto1.png\",\"contact\":{\"givenname\":\"Ann\","
              "\"sn\":\"Leeds\",\"company\":\"Smithers\",\"position\":\"Sales\",\"url\":\"http://w\",\"street\":\"2 "
              "Work Rd\",\"city\":\"Berlin\",\"country\":\"Germany\",\"postalcode\":\"10115\","
              "\"facsimiletelephonenumber\":[\"030 1\"],\"mobile\":[\"0171 2\",\"0172 3\"],\"homephone\":[\"030 "
              "4\"],\"telephonenumber\":[\"030 5\",\"030 6\"],\"email\":[\"a@x\",\"b@x\"],\"sip\":[\"ann@pbx\"]}}");
    Search(a, core, u"bo");
    // Fields without a value are left out rather than sent empty, and without a picture there is
    // no photourl.
    EXPECT_EQ(core.calls[0].json, "{\"mt\":\"SearchInfo\",\"dn\":\"Bo\",\"relevance\":2000,\"type\":\"contact\","
                                  "\"adjust\":true,\"contact\":{\"givenname\":\"Bo\"}}");
    // A person gone since the list was read is sent from the list's fields.
    book.gone.insert(1);
    Search(a, core, u"ann");
    // The list keeps less than the full card: the numbers have lost their blanks and stand
    // together under telephonenumber, without the fax and the pager, and title, addresses, e-mail
    // and photo are absent.
    EXPECT_EQ(core.calls[0].json, "{\"mt\":\"SearchInfo\",\"dn\":\"Ann Leeds\",\"relevance\":2000,\"type\":"
                                  "\"contact\",\"adjust\":true,\"contact\":{\"givenname\":\"Ann\",\"sn\":\"Leeds\","
                                  "\"company\":\"Smithers\",\"telephonenumber\":[\"01712\",\"01723\",\"0304\",\"0306\"]}}");
}

TEST(AddressBookContacts, LookupTriesEveryWrittenFormInTurn)
{
    Book book;
    book.Add("N:Intl;A;;;\r\nTEL:+49 89 12345\r\n");
    // Two numbers in different written forms, so this person is hit in two of the rounds and is
    // reported twice.
    book.Add("N:Both;B;;;\r\nTEL:0049 89 12345\r\nTEL:012345\r\n");
    book.Add("N:Local;C;;;\r\nTEL:089 12345\r\n");
    Core core;
    AddressBookContacts a(&book, &core, "en_US");
    // Once the leading 0 of 012345 is off, 12345 remains. It is tried with +49 and 89, with 0049
    // and 89, and with 089 in front, and at last the number is tried as given.
    a.formsContactsLookup(u"lk", u"012345", u"000", u"00", u"0", u"89", u"49");
    // +498912345, 00498912345, 08912345, then 012345 itself.
    EXPECT_EQ(core.Names(), (std::vector<std::string>{"A Intl", "B Both", "C Local", "B Both",
                                                      "{\"mt\":\"LookupResult\"}"}));
    // The final message of a lookup has the same event number as its hits; the "mt" value tells
    // them apart.
    for (const Call& c : core.calls) EXPECT_EQ(c.event, 15);
    EXPECT_NE(core.calls[0].json.find("\"mt\":\"LookupInfo\""), std::string::npos);
    EXPECT_TRUE(a.contactsSearchQueue.empty());
}

TEST(AddressBookContacts, HitsGoOutAHundredAtATime)
{
    Book book;
    // The 250 hits need three turns of 100, 100 and 50.
    for (int i = 0; i < 250; i++) book.Add("N:Lee;Ann " + std::to_string(i) + ";;;\r\n");
    Core core;
    AddressBookContacts a(&book, &core, "en_US");
    a.formsContactsSearch(u"first", u"ann");
    // A request arriving while 100 messages wait stays queued.
    a.formsContactsLookup(u"second", u"0", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    // Returns the event numbers recorded since the last look and empties the record, so that every
    // turn is counted by itself.
    auto count = [&] {
        std::vector<int> out;
        for (const Call& c : core.calls) out.push_back(c.event);
        core.calls.clear();
        return out;
    };
    std::vector<int> turn = count();
    // A hundred hits and then one call 14, after which nothing more is sent until
    // formsContactsSearchMore.
    ASSERT_EQ(turn.size(), 101u);
    EXPECT_EQ(turn.back(), 14);
    a.formsContactsSearchMore();
    turn = count();
    ASSERT_EQ(turn.size(), 101u);
    EXPECT_EQ(turn.back(), 14);
    a.formsContactsSearchMore();
    std::vector<Call> last = core.calls;
    // The 52 calls are the remaining 50 hits, the final message of the search, and the final
    // message of the lookup. The waiting lookup starts in the same turn, as soon as the search is
    // finished, and finds nobody.
    ASSERT_EQ(last.size(), 52u);
    EXPECT_EQ(last[49].ref, "first");
    EXPECT_NE(last[49].json.find("Ann 249"), std::string::npos);   // numeric order
    EXPECT_EQ(last[50].json, "{\"mt\":\"SearchResult\"}");
    EXPECT_EQ(last[51].json, "{\"mt\":\"LookupResult\"}");
    EXPECT_EQ(last[51].ref, "second");
}

TEST(AddressBookContacts, PhotoGoesOutInChunksEachAfterTheLastWasTaken)
{
    Book book;
    // With chunks of 64000 bytes this makes 64000, 64000 and 22000.
    std::string photo = Photo(150000);
    book.Add("N:Lee;Ann;;;\r\nPHOTO;ENCODING=b;TYPE=JPEG:" + Base64(photo) + "\r\n");
    Core core;
    AddressBookContacts a(&book, &core, "en_US");
    // The first chunk of k1 goes out at once and k2 waits behind it. The first two
    // acknowledgements of k1 bring the second and third chunks; the third removes k1 and lets k2
    // be answered with an empty last chunk. The acknowledgement of k2 then empties the queue,
    // which makes four calls in all.
    a.formsWebserverGet(u"k1", u"/contactsphoto1.png");
    a.formsWebserverGet(u"k2", u"/contactsphoto.png");   // no digits
    a.formsWebserverGetSent(u"k2");                         // not the one being sent
    a.formsWebserverGetSent(u"k1");
    a.formsWebserverGetSent(u"k1");
    a.formsWebserverGetSent(u"k1");
    a.formsWebserverGetSent(u"k2");
    a.formsWebserverGetSent(u"k2");   // nothing queued: ignored
    ASSERT_EQ(core.calls.size(), 4u);
    std::string got;
    int offsets[] = {0, 64000, 128000, 0}, sizes[] = {64000, 64000, 22000, 0};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(core.calls[i].ref, i < 3 ? "k1" : "k2");
        EXPECT_EQ(core.calls[i].offset, offsets[i]);
        EXPECT_EQ(core.calls[i].size, sizes[i]);
        EXPECT_EQ(core.calls[i].last, i >= 2);
        if (i < 3) got += core.calls[i].bytes;
    }
    EXPECT_EQ(got, photo);
    EXPECT_TRUE(a.webserverGetQueue.empty());
    // An unknown id, a negative one, trailing letters, a number too large for an id and an
    // unrelated path: every request gets one empty answer marked as last, so that none stays open.
    for (const char16_t* path : {u"/contactsphoto99.png", u"/contactsphoto-1.png", u"/contactsphoto1x.png",
                                 u"/contactsphoto99999999999999.png", u"/cert.mobileconfig"}) {
        core.calls.clear();
        a.formsWebserverGet(u"k", path);
        ASSERT_EQ(core.calls.size(), 1u);
        EXPECT_TRUE(core.calls[0].last);
        EXPECT_EQ(core.calls[0].size, 0);
        // Takes the request off the queue; without it the next path would wait behind this one and
        // get no answer.
        a.formsWebserverGetSent(u"k");
    }
}

TEST(AddressBookContacts, WithoutAccessOnlyTheFinalMessage)
{
    Book book;
    book.Add("N:Lee;Ann;;;\r\nPHOTO;ENCODING=b:AAEC\r\n");
    // The book still holds Ann and her photo, and the empty pattern would match her, so the empty
    // answers come from the missing permission alone.
    book.authorized = false;
    Core core;
    AddressBookContacts a(&book, &core, "en_US");
    a.formsContactsSearch(u"r", u"");
    a.formsWebserverGet(u"k", u"/contactsphoto1.png");
    ASSERT_EQ(core.calls.size(), 2u);
    EXPECT_EQ(core.calls[0].json, "{\"mt\":\"SearchResult\"}");
    EXPECT_EQ(core.calls[1].size, 0);
    EXPECT_TRUE(core.calls[1].last);
}

// Unreadable cards and files are skipped with their file and line; the
// others load.
TEST(AddressBookVCard, BadCardsAndFilesAreSkipped)
{
    TempDocuments docs;
    // Used three times: inside the first file, as a file of its own after the oversized one, and
    // as notes.txt, which must not be read because of its ending.
    std::string good = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Good;One;;;\r\nEND:VCARD\r\n";
    // Bad cards alternate with good ones, so the file also shows that reading goes on at the next
    // BEGIN. In the 2.1 card =FC is the ISO-8859-1 code of a u with two dots, and a = at the line
    // end joins the lines. The card with the NUL is built with its length of 53, since a plain
    // literal would end at the NUL.
    docs.Write("1.vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nN:NoEnd;Card;;;\r\n" + good +
                            "BEGIN:VCARD\r\nVERSION:2.1\r\nN;ENCODING=QUOTED-PRINTABLE;CHARSET=ISO-8859-1:M=FCl=\r\n"
                            "ler;J=\r\n=FCrgen;;;\r\nTEL;CELL:0171\r\nEND:VCARD\r\n"
                            "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Bad;Photo;;;\r\nPHOTO;ENCODING=b:AA*A\r\nEND:VCARD\r\n"
                            "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Bad;Qp;;;\r\nNOTE;ENCODING=QUOTED-PRINTABLE:=ZZ\r\n"
                            "END:VCARD\r\n"
                            "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Bad;Charset;;;\r\nNOTE;CHARSET=NO-SUCH:x\r\nEND:VCARD\r\n"
                            "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Bad;Utf\xff;;;\r\nEND:VCARD\r\n" +
                            std::string("BEGIN:VCARD\r\nVERSION:3.0\r\nN:Nul;By\0te;;;\r\nEND:VCARD\r\n", 53) +
                            "BEGIN:VCARD\r\nVERSION:4.0\r\nN:Folded;Na\r\n me;;;\r\nEND:VCARD\r\n"
                            "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Last;Card;;;\r\n");
    // A 100 MB file (sparse: the size alone refuses it).
    int fd = open((docs.Contacts() + "/2.vcf").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length without writing any data, so the test needs hardly any disk space.
    ASSERT_EQ(ftruncate(fd, 100 * 1024 * 1024), 0);
    close(fd);
    docs.Write("3.vcf", good);
    docs.Write("notes.txt", good);
    std::vector<std::string> log;
    AddressBookFolder folder(nullptr, docs.dir, [&](const std::string& l) { log.push_back(l); });
    std::vector<std::string> names;
    for (const AddressBookRecord& r : folder.People())
        names.push_back(r.person.firstName.value_or("") + " " + r.person.lastName.value_or(""));
    EXPECT_EQ(names, (std::vector<std::string>{"One Good", "J\xc3\xbcrgen M\xc3\xbcller", "Name Folded", "One Good"}));
    std::string f1 = docs.Contacts() + "/1.vcf line ";
    // The whole log is compared, so an extra line fails the test as well. A card is named by the
    // line of its BEGIN and, where there is one, the line of the fault: the bad photo card starts
    // at 15 and its PHOTO is at 18.
    EXPECT_EQ(log, (std::vector<std::string>{
                       "address book: " + f1 + "1: no END before line 4, card skipped",
                       "address book: " + f1 + "15: bad base64 at line 18, card skipped",
                       "address book: " + f1 + "20: bad quoted-printable at line 23, card skipped",
                       "address book: " + f1 + "25: bad charset at line 28, card skipped",
                       "address book: " + f1 + "30: text not UTF-8 at line 32, card skipped",
                       "address book: " + f1 + "34: NUL byte at line 36, card skipped",
                       "address book: " + f1 + "43: no END, card skipped",
                       "address book: " + docs.Contacts() + "/2.vcf line 1: file of 104857600 bytes too large, file "
                       "skipped",
                   }));
}

// A fixture of its own because the change watch needs the loop that LoopTest provides; the tests
// above do without one.
class AddressBookWatch : public LoopTest {};

// A new file is found by the next search: the change callback comes on
// the loop, and the list is read again at its next use.
TEST_F(AddressBookWatch, NewFileFoundByTheNextSearch)
{
    TempDocuments docs;
    // Starts without the folder, so the watch also has to notice that Contacts itself appears.
    system(("rmdir '" + docs.Contacts() + "'").c_str());
    AddressBookFolder folder(iomux, docs.dir, VCardLog());
    Core core;
    AddressBookContacts a(&folder, &core, "en_US");
    // Registered before anything changes on disk. The callback marks the list as out of date and
    // then stops the loop, which is what lets each RunLoop below return.
    ASSERT_TRUE(folder.RegisterExternalChangeCallback([&] {
        a.addressBookChanged();
        Stop();
    }));
    EXPECT_TRUE(Search(a, core, u"").empty());
    EXPECT_FALSE(folder.Authorized());
    // The folder made later, then a card in it.
    mkdir(docs.Contacts().c_str(), 0700);
    RunLoop();
    EXPECT_TRUE(folder.Authorized());
    // Written outside the watched folder and then renamed into it, so the card appears there
    // complete, not half written.
    std::string tmp = docs.dir + "/new.tmp";
    std::ofstream(tmp) << "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Newman;Nora;;;\r\nEND:VCARD\r\n";
    ASSERT_EQ(rename(tmp.c_str(), (docs.Contacts() + "/new.vcf").c_str()), 0);
    RunLoop();
    EXPECT_EQ(Search(a, core, u"nora"), std::vector<std::string>{"Nora Newman"});
    // The search has read the list again, so the acknowledged count has caught up with the number
    // of changes.
    uint32_t seen = a.addressBookChangeCounter;
    EXPECT_EQ(a.addressBookChangeAck, seen);
}

namespace {
// Global because the handlers are plain functions that receive nothing but the event.
std::vector<std::string> ringCalls;
// Takes the two string arguments, reference and JSON, in the order they were sent, and writes a
// null one as nil.
void RecordStrings(ios_event* e)
{
    std::string line = std::to_string(e->last_handler);
    for (int i = 0; i < 2; i++) {
        const char* t = e->get_string();
        line += std::string(" ") + (t ? t : "nil");
    }
    ringCalls.push_back(line);
}
void RecordMore(ios_event* e)
{
    ringCalls.push_back(std::to_string(e->last_handler));
}
// The arguments must be taken in the order they were written: key, last flag, offset, length,
// data. Declarators are initialised from left to right, so offset is read before length. The data
// covers the whole photo, and the chunk is cut out by offset and length; no data is shown as a
// hyphen.
void RecordChunk(ios_event* e)
{
    const char* key = e->get_string();
    bool last = e->get_bool();
    int offset = e->get_int(), length = e->get_int(), size = 0;
    const uint8_t* bytes = e->get_bytes(&size);
    ringCalls.push_back(std::string("16 ") + key + " " + (last ? "last" : "more") + " " + std::to_string(offset) +
                        " " + std::to_string(length) + " " +
                        (bytes ? std::string(reinterpret_cast<const char*>(bytes) + offset, size_t(length)) : "-"));
}
}  // namespace

// The answers reach the core's handlers 13 to 16 through the bridge's ring
// with the arguments those handlers read.
TEST(AddressBookContacts, AnswersTravelTheBridgeRing)
{
    tag_ios_event_handler table[IOS_EVENT_WEBSERVER_GET_RESULT + 1];
    // Every row gets a handler that reads no arguments, along with the letters of the bridge's own
    // table; the three rows that carry arguments are then given their recording handlers.
    for (unsigned i = 0; i <= IOS_EVENT_WEBSERVER_GET_RESULT; i++) table[i] = {RecordMore, ios_event_table[i].letters};
    table[IOS_EVENT_CONTACTS_SEARCH_RESULT].handler = RecordStrings;
    table[IOS_EVENT_CONTACTS_LOOKUP_RESULT].handler = RecordStrings;
    table[IOS_EVENT_WEBSERVER_GET_RESULT].handler = RecordChunk;
    static uint64_t slots[IOS_RING_SLOTS];
    std::atomic<uint32_t> word{0}, ack{0};
    // Writer and reader share these slots and the two counters, so the events make the real way
    // through the ring although both ends run on this thread.
    IosRingMemory ring{slots, &word, &ack};
    IosEventWriter writer(table, IOS_EVENT_WEBSERVER_GET_RESULT + 1, ring);
    ios_event core(ring);
    ASSERT_EQ(1, core.init(table, IOS_EVENT_WEBSERVER_GET_RESULT + 1));
    IosEventContactsCalls calls(&writer);
    IosData* photo = IosData::Copy("abcdef", 6);
    calls.ContactsResult(13, u"r1", u"{\"mt\":\"SearchResult\"}");
    calls.ContactsResult(15, u"r2", u"{}");
    calls.ContactsSearchMore();
    calls.WebserverGetResult(u"k", false, 2, 3, photo);
    calls.WebserverGetResult(u"k", true, 0, 0, nullptr);
    // Released before the reader has run, so the chunk must stay valid in the ring without the
    // caller's reference.
    photo->Release();
    ringCalls.clear();
    while (!core.empty()) core.run_one();
    // Offset 2 and size 3 of "abcdef" give cde; the null photo arrives as no data, with the last
    // flag set.
    EXPECT_EQ(ringCalls, (std::vector<std::string>{"13 r1 {\"mt\":\"SearchResult\"}", "15 r2 {}", "14",
                                                   "16 k more 2 3 cde", "16 k last 0 0 -"}));
}
