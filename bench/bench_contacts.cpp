// Contacts search over a large address book: 1,000 searches (one word, two
// words, a full number) over 100,000 vCard contacts, the hits in list
// order. The anchor, a real library doing the same work, built before
// timing from the same list: an SQLite FTS5 table of the same fields (in
// memory, filled in list order), with the prefix indexes its documentation
// advises for prefix queries (prefix='1 2 3'), prefix queries with ORDER BY
// rowid through one prepared statement.
// Every search must give the same hits on both sides (checked before the
// rounds, and the hit total in every round); when they differ the benchmark
// says so and fails without a ratio.
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_compare.h"
#include "shell/address_book.h"
#include "bridge/ios_data.h"

namespace {

const char* const FIRST[] = {"Ann", "Anna", "Annabel", "Lee", "Leonie", "Bob", "Bo", "Carla", "Carl", "\xc3\x89mile",
                             "Emil", "Zo\xc3\xab", "Zoe", "Mia", "Max", "Noah", "Nora", "Jonas", "Julia", "Lena",
                             "Luca", "Ben", "Paul", "Pia", "Finn", "Ida", "Olaf", "Otto", "Ute", "Sven"};
const char* const LAST[] = {"Leeds", "Lee", "Annan", "M\xc3\xbcller", "Schmidt", "Schneider", "Fischer", "Weber",
                            "Meyer", "Wagner", "Becker", "Schulz", "Hoffmann", "Koch", "Richter", "Klein", "Wolf",
                            "Schr\xc3\xb6" "der", "Neumann", "Schwarz", "Zimmermann", "Braun", "Kr\xc3\xbcger",
                            "Hofmann", "Hartmann", "Lange", "Schmitt", "Werner", "Krause", "Meier"};
const char* const COMPANY[] = {"Smithers", "Acme", "Initech", "Globex", "Hooli", "Umbrella", "Stark", "Wayne"};

class Book : public AddressBookSource {
public:
    bool Authorized() const override { return true; }
    const std::vector<AddressBookRecord>& People() override { return people; }
    const VCardPerson* Person(int32_t id) override { return &people[size_t(id) - 1].person; }
    std::vector<AddressBookRecord> people;
};

class Core : public ContactsCoreCalls {
    void ContactsResult(int, const std::u16string&, const std::u16string&) override {}
    void ContactsSearchMore() override {}
    void WebserverGetResult(const std::u16string&, bool, int, int, IosData*) override {}
};

// At most n bytes of a UTF-8 text, not cutting a character.
std::string Head(const std::string& s, size_t n)
{
    if (s.size() <= n) return s;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) n--;
    return s.substr(0, n);
}

// "ann"* as an FTS5 phrase prefix (the words here hold no quotes).
std::string Prefix(const std::string& w)
{
    return "\"" + w + "\"*";
}

}  // namespace

int main(int argc, char** argv)
{
    BenchRounds bench("bench_contacts", argc, argv);
    const size_t CONTACTS = 100000, SEARCHES = 1000;
    std::mt19937 rng(39);
    auto pick = [&](size_t n) { return size_t(rng() % n); };

    // The address book as vCard text.
    std::string vcf;
    std::vector<std::string> numbers;
    for (size_t i = 0; i < CONTACTS; i++) {
        char number[32];
        snprintf(number, sizeof(number), "030 %07zu", (i * 7919) % 10000000);
        numbers.push_back(number);
        vcf += "BEGIN:VCARD\r\nVERSION:3.0\r\nN:" + std::string(LAST[pick(30)]) + std::to_string(pick(50)) + ";" +
               FIRST[pick(30)] + std::to_string(pick(20)) + ";;;\r\nORG:" + COMPANY[pick(8)] +
               std::to_string(pick(100)) + "\r\nTEL;TYPE=CELL:" + number + "\r\nEND:VCARD\r\n";
    }
    Book book;
    std::vector<VCardPerson> people = vcard_parse(vcf.data(), vcf.size(), "bench.vcf", VCardLog());
    for (size_t i = 0; i < people.size(); i++) book.people.push_back({int32_t(i + 1), people[i]});
    Core core;
    AddressBookContacts ours(&book, &core, "en_US");
    const std::vector<Contact>& list = ours.allContactsFromAddressBook_();

    // The searches: a third each of one word, two words and a full number.
    struct Search {
        std::u16string text;
        std::string match;
    };
    std::vector<Search> searches;
    for (size_t i = 0; i < SEARCHES; i++) {
        const Contact& c = list[pick(list.size())];
        std::string first = Head(c.firstName, 3), last = Head(c.lastName, 2);
        std::string text, match;
        switch (i % 3) {
        case 0:
            text = first;
            match = "{first last company}: " + Prefix(first) + " OR numbers: \"" + first + "\"";
            break;
        case 1:
            text = first + " " + last;
            match = "(first: " + Prefix(first) + " AND last: " + Prefix(last) + ") OR (first: " + Prefix(last) +
                    " AND last: " + Prefix(first) + ") OR company: " + Prefix(first) + " OR numbers: \"" + first + "\"";
            break;
        default:
            text = c.numbers[0];
            match = "{first last company}: " + Prefix(text) + " OR numbers: \"" + text + "\"";
            break;
        }
        searches.push_back({ios_utf16(text.c_str()), match});
    }

    // The anchor: the list's fields in list order.
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE VIRTUAL TABLE c USING fts5(first, last, company, numbers, prefix='1 2 3')", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO c(rowid, first, last, company, numbers) VALUES(?,?,?,?,?)", -1, &insert,
                       nullptr);
    for (size_t i = 0; i < list.size(); i++) {
        std::string nums;
        for (const std::string& n : list[i].numbers) nums += (nums.empty() ? "" : " ") + n;
        sqlite3_bind_int64(insert, 1, int64_t(i));
        sqlite3_bind_text(insert, 2, list[i].firstName.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, list[i].lastName.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 4, list[i].company.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 5, nums.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT rowid FROM c WHERE c MATCH ? ORDER BY rowid", -1, &query, nullptr) !=
        SQLITE_OK) {
        fprintf(stderr, "bench_contacts: %s\n", sqlite3_errmsg(db));
        return 1;
    }

    std::vector<std::string> patterns;
    for (const Search& s : searches) patterns.push_back(ios_utf8(s.text));

    auto oursSearch = [&](size_t i) { return ours.contactsForSearchString_(searches[i].text); };
    auto ftsSearch = [&](size_t i) {
        std::vector<uint32_t> rows;
        sqlite3_bind_text(query, 1, searches[i].match.c_str(), -1, SQLITE_STATIC);
        while (sqlite3_step(query) == SQLITE_ROW) rows.push_back(uint32_t(sqlite3_column_int64(query, 0)));
        sqlite3_reset(query);
        return rows;
    };

    // The same hits on every side, search by search, or no comparison.
    size_t hits = 0;
    for (size_t i = 0; i < searches.size(); i++) {
        const std::vector<uint32_t> o = oursSearch(i), f = ftsSearch(i);
        if (f != o) {
            fprintf(stderr, "bench_contacts: search \"%s\": ours %zu hits, SQLite FTS5 %zu: SQLite FTS5 finds other "
                    "contacts than ours, no comparison\n", patterns[i].c_str(), o.size(), f.size());
            return 1;
        }
        hits += o.size();
    }
    printf("bench_contacts: %zu contacts, %zu searches, %zu hits on both sides\n", list.size(), searches.size(), hits);

    // One round of all searches; its rate, or a failure when the hits differ.
    auto round = [&](const char* side, const std::function<std::vector<uint32_t>(size_t)>& search) {
        size_t found = 0;
        double rate = BenchRate(0.5, double(SEARCHES), [&] {
            found = 0;
            for (size_t i = 0; i < searches.size(); i++) found += search(i).size();
        });
        if (found != hits) return BenchFail(std::string(side) + " found " + std::to_string(found) + " hits, not " +
                                            std::to_string(hits));
        return rate;
    };
    if (bench.Wants("contacts search"))
        bench.Compare("contacts search", "searches/s", BENCH_HIGHER_IS_BETTER, [&] { return round("ours", oursSearch); },
                      {{"SQLite FTS5 (prefix='1 2 3', ORDER BY rowid)", [&] { return round("SQLite FTS5", ftsSearch); },
                        1.0}});
    sqlite3_finalize(query);
    sqlite3_close(db);
    return bench.Finish();
}
