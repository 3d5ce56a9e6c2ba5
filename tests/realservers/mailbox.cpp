// tests/realservers/mailbox.cpp — the messages of the realistic test mailbox.
#include "tests/realservers/mailbox.h"

#include <cstdint>
#include <ctime>

namespace {

// Builds test messages in memory, each as its full text beside the sender and subject that a
// reader of its header is expected to report. Helpers make the bodies that are awkward to write
// out: one very long line, a large base64 attachment and a line of high bytes. realisticMailbox
// adds 17 messages written one by one and then 20 made in a loop, 37 in all; plainMessage makes a
// single one from a number. No state is kept between calls, so their order does not matter. A
// changed From or Subject line needs the same change in the expectation beside it.
constexpr std::size_t kLongLineLength = 20000;
constexpr std::size_t kLargeMessageBytes = 5 * 1024 * 1024;
constexpr std::size_t kBase64LineLength = 76;

// A fixed pseudo-random sequence, so the large attachment is the same every run.
std::uint32_t nextRandom(std::uint32_t& state) {
    // Unsigned arithmetic wraps modulo 2^32, which is defined behaviour and part of the sequence.
    state = state * 1664525u + 1013904223u;
    // The lowest bits of such a generator repeat after very few steps, so they are dropped. From
    // the state 12345 the first call returns 342300.
    return state >> 8;
}

std::string longLine() {
    std::string line;
    const char* words[] = {"lorem ", "ipsum ", "dolor ", "sit ", "amet, ", "consectetur "};
    // The six words make 40 characters, so 500 rounds give exactly 20000. With a length that 40
    // does not divide, the last word may overshoot, and the resize below trims it.
    for (std::size_t i = 0; line.size() < kLongLineLength; ++i) {
        line += words[i % 6];
    }
    line.resize(kLongLineLength);
    line.back() = 'X'; // a visible last character, so a cut line cannot pass for whole
    return line;
}

// Returns whole lines of 76 letters and a line end, so the result may be longer than asked:
// 5242880 bytes become 68090 lines, 5242930 bytes. 76 is a multiple of 4, so every line decodes by
// itself and no padding is needed.
std::string base64Attachment(std::size_t bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::uint32_t state = 12345;
    std::string body;
    // The last line starts at the latest one byte short of the goal and adds 77, so this reserve
    // covers the largest overshoot and the body is not copied while it grows.
    body.reserve(bytes + kBase64LineLength);
    while (body.size() < bytes) {
        for (std::size_t i = 0; i < kBase64LineLength; ++i) {
            // The remainder picks one of the 64 letters: the first value, 342300, leaves 28, which
            // is 'c'.
            body += alphabet[nextRandom(state) % 64];
        }
        body += '\n';
    }
    return body;
}

std::string eightBitLine() {
    std::string line = "All high bytes: ";
    // The counter is an int because a char could not pass 0xFF to end the loop. The 128 bytes
    // follow the 16 characters of the label, and the caller adds the line end.
    for (int b = 0x80; b <= 0xFF; ++b) {
        line += static_cast<char>(b);
    }
    return line;
}

} // namespace

// The address and subject are set first because the text is built from them, which keeps
// expectation and header equal. The body ends with a lone dot and one more line, so a client that
// takes that dot for the end of the message loses the last line.
MailboxMessage plainMessage(int serial) {
    std::string n = std::to_string(serial);
    // Keeps the minute within 00 to 59 with two digits: serial 7 gives "07" and 61 gives "01".
    // Serials 60 apart share a Date but not a Message-ID. The serial must not be negative, or the
    // minute would carry a minus sign.
    std::string minute = (serial % 60 < 10 ? "0" : "") + std::to_string(serial % 60);
    MailboxMessage m;
    m.fromaddr = "sender" + n + "@relay.example.org";
    m.subject = "Plain message number " + n;
    m.text = "Return-Path: <" + m.fromaddr +
             ">\n"
             "Message-ID: <plain." +
             n +
             "@relay.example.org>\n"
             "Date: Wed, 14 Feb 1996 09:" +
             minute +
             ":00 +0100\n"
             "From: Sender " +
             n + " <" + m.fromaddr +
             ">\n"
             "To: tester@pop.example.net\n"
             "Subject: " +
             m.subject +
             "\n"
             "\n"
             "Body of message " +
             n +
             ".\n"
             ".A line that begins with a dot.\n"
             ".\n"
             "The line above is only a dot.\n";
    return m;
}

std::vector<MailboxMessage> realisticMailbox() {
    std::vector<MailboxMessage> box;
    // Takes sender, subject, text, while MailboxMessage stores the text first; the braces below
    // put them in the struct's order.
    auto add = [&](std::string fromaddr, std::string subject, std::string text) {
        box.push_back({std::move(text), std::move(fromaddr), std::move(subject)});
    };

    add("desk@news.example.org", "Meeting notes",
        "Return-Path: <desk@news.example.org>\n"
        "Received: from news.example.org (news.example.org [192.0.2.17])\n"
        "\tby pop.example.net with SMTP id KAA01234\n"
        "\tfor <tester@pop.example.net>; Tue, 15 Mar 1994 10:20:31 -0500\n"
        "Message-ID: <199403151520.KAA01234@news.example.org>\n"
        "Date: Tue, 15 Mar 94 10:20:30 -0500\n"
        "From: Night Desk <desk@news.example.org>\n"
        "To: tester@pop.example.net\n"
        "Subject: Meeting notes\n"
        "\n"
        "The meeting moved to Thursday.\n"
        "\n"
        "-- \n"
        "Night Desk\n");

    // The expected subject stays in its encoded form, 37 characters long. In the body, literals
    // are split after some hex escapes because an escape takes in every hex digit that follows:
    // \xDF directly before "e" would be read as one longer number.
    add("jo@uni.example.edu", "=?ISO-8859-1?Q?Gr=FC=DFe_aus_K=F6ln?=",
        "Date: Sun, 02 Mar 1997 14:05:00 +0100\n"
        "From: \"Jo Schmidt\" <jo@uni.example.edu>\n"
        "To: tester@pop.example.net\n"
        "Subject: =?ISO-8859-1?Q?Gr=FC=DFe_aus_K=F6ln?=\n"
        "MIME-Version: 1.0\n"
        "Content-Type: text/plain; charset=ISO-8859-1\n"
        "Content-Transfer-Encoding: 8bit\n"
        "\n"
        "Sch\xF6ne Gr\xFC\xDF"
        "e aus K\xF6ln, und bis bald!\n"
        "Fran\xE7"
        "ois a dit: \xAB \xE7"
        "a va \xBB.\n");

    // The minute is the same only as written, 14:05. With the zones applied, Jo's message is from
    // 13:05 UTC, this one from 12:05 and the next from 14:05, so code that converts to UTC sees
    // three different times.
    add("mika@example.fi", "Same minute, first",
        "Date: Sun, 2 Mar 1997 14:05:59 +0200\n"
        "From: =?UTF-8?B?TWlrYSBWaXJ0YW5lbg==?= <mika@example.fi>\n"
        "To: tester@pop.example.net\n"
        "Subject: Same minute, first\n"
        "\n"
        "Sent in the same minute as the one from Jo.\n");

    // The address comes first and the name stands in a comment in parentheses; the date has no
    // weekday, a two-digit year and a named zone.
    add("ana@example.es", "Same minute, second",
        "Date: 2 Mar 97 14:05:10 GMT\n"
        "From: ana@example.es (Ana Ruiz)\n"
        "To: tester@pop.example.net\n"
        "Subject: Same minute, second\n"
        "\n"
        "And a third one of that minute.\n");

    // The first line of the Subject holds 38 characters and the continuation begins with two
    // blanks, so no word of the second line falls within the first 40. The To field folds with
    // blanks and with a tab, and has a comma inside a quoted name that does not separate
    // addresses.
    add("secretary@club.example.com", "Minutes of the March meeting, part one",
        "Date: Thu, 30 Mar 1995 18:45:00 -0800\n"
        "From: Club Secretary <secretary@club.example.com>\n"
        "To: members@club.example.com,\n"
        "    \"Lee, Pat\" <pat@example.net>,\n"
        "\ttester@pop.example.net\n"
        "Cc: board@club.example.com, chair@club.example.com\n"
        "Subject: Minutes of the March meeting, part one\n"
        "  and part two, with the budget appendix\n"
        "\n"
        "Minutes follow.\n");

    add("a@one.example", "Several recipients",
        "Date: Fri, 01 Jan 1999 00:00:00 +0000\n"
        "From: a@one.example\n"
        "To: b@two.example, c@three.example, \"D. Four\" <d@four.example>\n"
        "Subject: Several recipients\n"
        "\n"
        "Happy new year to all four of you.\n");

    // POP3 doubles a dot at the start of a line, so "..two dots" travels as "...two dots". The
    // text ends with a lone dot, which arrives as ".." just before the real "." that ends the
    // transfer.
    add("dot@example.net", "Lines with dots",
        "Date: Mon, 10 Oct 1994 08:09:10 +0000\n"
        "From: Dot Matrix <dot@example.net>\n"
        "To: tester@pop.example.net\n"
        "Subject: Lines with dots\n"
        "\n"
        ".signature begins with a dot\n"
        "..two dots at the start\n"
        ".\n"
        "The line above is only a dot; so is the last.\n"
        "...\n"
        ".\n");

    // The short line after the long one shows whether reading goes on at the right place. The
    // number in the text is typed by hand and has to follow kLongLineLength.
    add("long@example.org", "A very long line",
        "Date: Wed, 05 Jul 2000 12:00:00 +0000\n"
        "From: Long Liner <long@example.org>\n"
        "To: tester@pop.example.net\n"
        "Subject: A very long line\n"
        "\n"
        "The next line holds 20000 characters.\n" +
            longLine() +
            "\n"
            "And this one is short.\n");

    // A raw 8-bit byte stands in a header field too, and no MIME field names a character set, so a
    // reader has nothing to decode by and must pass the bytes on.
    add("bytes@example.de", "Eight-bit body",
        "Date: Sat, 20 Apr 1996 23:59:00 +0200\n"
        "From: Bytes <bytes@example.de>\n"
        "To: tester@pop.example.net\n"
        "Subject: Eight-bit body\n"
        "Organization: Gr\xFC"
        "ne Wiese e.V.\n"
        "\n" +
            eightBitLine() + "\n" + "Ende.\n");

    // The boundary holds "=" and "_", which the attachment's alphabet lacks, so no attachment line
    // can look like it. The attachment ends with a line end, which puts the closing boundary at
    // the start of a line.
    add("archive@files.example.com", "Photo archive (5 MB)",
        "Date: Tue, 11 Nov 2025 07:30:00 +0100\n"
        "From: Archive Service <archive@files.example.com>\n"
        "To: tester@pop.example.net\n"
        "Subject: Photo archive (5 MB)\n"
        "MIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=\"=_frontier_42\"\n"
        "\n"
        "--=_frontier_42\n"
        "Content-Type: text/plain; charset=us-ascii\n"
        "\n"
        "The archive is attached.\n"
        "--=_frontier_42\n"
        "Content-Type: application/octet-stream; name=\"photos.tar\"\n"
        "Content-Transfer-Encoding: base64\n"
        "\n" +
            base64Attachment(kLargeMessageBytes) + "--=_frontier_42--\n");

    // Sender and Reply-To name other addresses than From; the expected sender is the one in From.
    add("list-owner@lists.example.edu", "Re: [tools] build fails on a clean tree",
        "Received: from lists.example.edu by pop.example.net; Mon, 3 Jun 2024 16:00:02 +0000\n"
        "Received: from dev.example.edu by lists.example.edu; Mon, 3 Jun 2024 15:59:59 +0000\n"
        "Date: Mon, 03 Jun 2024 15:59:58 +0000\n"
        "From: Tools List <list-owner@lists.example.edu>\n"
        "Sender: owner-tools@lists.example.edu\n"
        "Reply-To: tools@lists.example.edu\n"
        "To: tools@lists.example.edu\n"
        "Subject: Re: [tools] build fails on a clean tree\n"
        "In-Reply-To: <20240603120000.GA1234@dev.example.edu>\n"
        "References: <20240603110000.GA1111@dev.example.edu>\n"
        " <20240603120000.GA1234@dev.example.edu>\n"
        "List-Id: <tools.lists.example.edu>\n"
        "\n"
        "> It fails for me as well.\n"
        ">> Does it fail for anyone else?\n"
        "Fixed in the next release.\n");

    add("nodate@example.com", "No date at all",
        "From: No Date <nodate@example.com>\n"
        "To: tester@pop.example.net\n"
        "Subject: No date at all\n"
        "\n"
        "This message carries no Date line.\n");

    // This date lacks the weekday, the seconds and the zone and has a two-digit year.
    add("old@example.com", "No weekday in the date",
        "Date: 2 Mar 93 14:05\n"
        "From: old@example.com\n"
        "To: tester\n"
        "Subject: No weekday in the date\n"
        "\n"
        "Short and old.\n");

    // The text stops at the blank line that ends the header. Its date is still 1998 as written but
    // 11:59:59 on 1 January 1999 in UTC.
    add("empty@example.com", "Empty body",
        "Date: Thu, 31 Dec 1998 23:59:59 -1200\n"
        "From: Empty <empty@example.com>\n"
        "To: tester@pop.example.net\n"
        "Subject: Empty body\n"
        "\n");

    add("today@example.net", "Sent today",
        "Date: Mon, 5 Jan 2026 09:15:00 +0000\n"
        "From: Today <today@example.net>\n"
        "To: Tester <tester@pop.example.net>\n"
        "Subject: Sent today\n"
        "X-Priority: 3\n"
        "\n"
        "Written this year.\n");

    // Dated at the moment of the run, as a message that has just arrived is.
    std::time_t now = std::time(nullptr);
    // UTC is used so that the fixed "+0000" in the format is true whatever zone the machine is set
    // to.
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char nowDate[64];
    // The result has 31 characters, well inside the buffer. The day and month names follow the C
    // locale, which gives English ones unless the program sets another.
    std::strftime(nowDate, sizeof nowDate, "%a, %d %b %Y %H:%M:%S +0000", &utc);
    add("now@example.net", "Sent a moment ago",
        std::string("Date: ") + nowDate +
            "\n"
            "From: Just Now <now@example.net>\n"
            "To: tester@pop.example.net\n"
            "Subject: Sent a moment ago\n"
            "\n"
            "Dated with the clock of the test run.\n");

    // The expected sender is the bare word, with no host added.
    add("user", "No host part",
        "Date: Fri, 13 Sep 1991 13:13:13 +0000\n"
        "From: user\n"
        "To: tester\n"
        "Subject: No host part\n"
        "\n"
        "Both node fields come from the POP host.\n");

    // A day's worth of ordinary list traffic, of the 1990s and of today.
    const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Even numbers give 1990 to 1999 and odd ones 2016 to 2025, so old and new dates alternate.
    for (int i = 0; i < 20; ++i) {
        int year = i % 2 == 0 ? 1990 + i / 2 : 2016 + i / 2;
        std::string n = std::to_string(i);
        std::string fromaddr = "poster" + n + "@forum" + n + ".example.org";
        std::string subject = "Digest " + n + ": notes from the forum";
        // Days run from 1 to 20 and minutes from 10 to 29, so every date is valid; the hour is not
        // padded. For i = 3 the line is "Date: 4 Apr 2017 3:13:00 +0000".
        add(fromaddr, subject,
            "Date: " + std::to_string(1 + i) + " " + months[i % 12] + " " + std::to_string(year) +
                " " + std::to_string(i) + ":" + std::to_string(10 + i) +
                ":00 +0000\n"
                "From: Poster " +
                n + " <" + fromaddr +
                ">\n"
                "To: forum" +
                n +
                "@lists.example.org\n"
                "Subject: " +
                subject +
                "\n"
                "Message-ID: <digest." +
                n + "@forum" + n +
                ".example.org>\n"
                "\n"
                "Item one.\n"
                ".hidden item that begins with a dot\n"
                "Item three.\n");
    }
    return box;
}
