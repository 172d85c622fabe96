/*
 * Probes the checks that decide whether a planned sync or a finished backup looks like an accident
 * or mass encryption. Most cases build an Inputs by hand, with listings of both sides plus a Plan
 * of copies and deletes, pass it to analyze and compare the exact reason sentences. Backups go
 * through analyze_snapshot, which takes ready counts instead of listings. The parsers, sample
 * pickers and header inspection are called directly on in-memory data. Limits are tested from both
 * sides, so a changed threshold or wording in the guard needs changed numbers here.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "syncjobs/rclone/guard.hpp"
#include "syncjobs/rclone/samples.hpp"

using namespace syncjobs::guard;
using syncjobs::model::GuardReport;
using syncjobs::model::GuardSettings;

namespace {

Listing files(const std::string& prefix, std::size_t count, std::uint64_t size = 10, const std::string& ext = ".txt") {
    Listing out;
    for (std::size_t i = 0; i < count; ++i) out.files[prefix + std::to_string(i) + ext] = size;
    return out;
}

std::vector<std::string> paths(const std::string& prefix, std::size_t count, const std::string& ext) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i) + ext);
    return out;
}

// A folder copy that replaces `replaced` of the destination's files and deletes `deleted`.
Inputs folder_copy(std::size_t destination, std::size_t replaced, std::size_t deleted, GuardSettings settings = {}) {
    Inputs in;
    in.destination = files("d", destination);
    in.source = files("d", destination);
    for (std::size_t i = 0; i < replaced; ++i) in.plan.copies.emplace_back("d" + std::to_string(i) + ".txt", 10);
    // Deletes are taken from the highest number down while replacements start at 0, so the two
    // sets stay apart as long as their sum does not exceed `destination`. With 99 files the first
    // delete is d98.txt.
    for (std::size_t i = 0; i < deleted; ++i) in.plan.deletes.push_back("d" + std::to_string(destination - 1 - i) + ".txt");
    in.settings = settings;
    return in;
}

}  // namespace

TEST(ChangeGuard, ShareAndCountLimits) {
    struct Case {
        std::string label;
        Inputs in;
        std::vector<std::string> reasons;
    };
    // 500 deletes only meet the default count limit and do not trip it, so this case gives two
    // reasons. Lowering the limit to 499 in the copy below adds the third.
    auto empty_mirror = folder_copy(500, 0, 500);
    empty_mirror.source = {};
    empty_mirror.mirror = true;
    auto empty_mirror_low = empty_mirror;
    empty_mirror_low.settings.max_changed_files = 499;
    const std::string empty_text =
        "The source is empty, so mirroring would delete all 500 files at the destination. Check that the drive or server is connected.";
    // Both limits must be exceeded, not just reached: 20 of 99 is 20.2% and trips although it
    // prints as 20%, while 20 of 100 and 500 files pass. 19 of 20 is 95% yet passes with the share
    // limit at 1, because so few changes are not judged by share. 501 of 10,000 is about 5%, so
    // only the count speaks.
    const std::vector<Case> cases{
        {"empty source mirrored", empty_mirror,
         {empty_text, "500 of 500 files (100%) would be replaced or deleted in one run; the limit is 20%."}},
        {"and over the count", empty_mirror_low,
         {empty_text, "500 of 500 files (100%) would be replaced or deleted in one run; the limit is 20%.",
          "500 files would be replaced or deleted in one run; the limit is 499."}},
        {"19 of 20", folder_copy(20, 19, 0, {1, 500}), {}},
        {"20 of 99", folder_copy(99, 10, 10), {"20 of 99 files (20%) would be replaced or deleted in one run; the limit is 20%."}},
        {"20 of 100", folder_copy(100, 10, 10), {}},
        {"at the count limit", folder_copy(10'000, 500, 0), {}},
        {"one over the count limit", folder_copy(10'000, 501, 0), {"501 files would be replaced or deleted in one run; the limit is 500."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto report = analyze(c.in);
        EXPECT_EQ(report.reasons, c.reasons);
        EXPECT_EQ(report.blocked, !c.reasons.empty());
    }
    // Index 3 is the "20 of 99" case, so inserting a case before it breaks these checks. Of its 10
    // replacements and 10 deletes, six of each are sampled, which puts the first delete at index
    // 6.
    const auto report = analyze(cases[3].in);
    EXPECT_EQ(report.samples.size(), 12u);
    EXPECT_EQ(report.samples.front(), "replace d0.txt");
    EXPECT_EQ(report.samples[6], "delete d98.txt");
    EXPECT_EQ(report.updated_files, 10u);
    EXPECT_EQ(report.deleted_files, 10u);
    EXPECT_EQ(report.destination_files, 99u);
    EXPECT_EQ(report.source_bytes, 990u);
}

TEST(ChangeGuard, RansomNotesExtensionsAndSamples) {
    const auto new_files = [](std::vector<std::string> names, std::size_t destination = 0) {
        Inputs in;
        in.destination = files("old", destination, 10, ".docx");
        for (auto& name : names) in.plan.copies.emplace_back(std::move(name), 5);
        return in;
    };
    struct Case {
        std::string label;
        Inputs in;
        std::vector<std::string> reasons;
    };
    auto renamed = paths("report", 25, ".docx.zzz");
    auto at_83 = renamed;
    // 25 renamed files among 83 new ones are 30.1%, among 84 they are 29.8%. The single extra name
    // therefore moves the share across the 30% line where a new extension becomes a reason.
    for (auto& extra : paths("plain", 58, "")) at_83.push_back(extra);
    auto at_84 = at_83;
    at_84.push_back("one-more");
    auto sampled = [](std::size_t flagged, std::size_t total) {
        Inputs in;
        for (std::size_t i = 0; i < total; ++i)
            in.samples.push_back({"s" + std::to_string(i) + ".pdf", i < flagged ? std::optional<std::string>("not a valid .pdf file") : std::nullopt});
        return in;
    };
    // Notes are recognised by file name without the folder, whatever the letter case or
    // separators. Known extensions need three files, and the bare name `.locked` has no extension,
    // so four names count as three. Samples need at least two findings and a sufficient share: 2
    // of 6 (33%) is reported, 2 of 7 (29%) is not.
    const std::vector<Case> cases{
        {"one note", new_files({"dir/README!!!.txt"}), {"1 new file named like a ransom note (for example README!!!.txt)."}},
        {"two notes", new_files({"a/HOW_TO_RECOVER.html", "b/how-to-recover.txt"}),
         {"2 new files named like a ransom note (for example HOW_TO_RECOVER.html)."}},
        {"two locked files", new_files({"a.locked", "b.locked"}), {}},
        {"three locked files", new_files({"a.locked", "b.LOCKED", "c.locked", ".locked"}),
         {"3 files end in .locked, an extension used by ransomware."}},
        {"new extension on 83 new files", new_files(at_83, 20),
         {"25 files gained a new extension .zzz that the destination has never had (for example report0.docx.zzz)."}},
        {"new extension on 84 new files", new_files(at_84, 20), {}},
        {"one of two samples", sampled(1, 2), {}},
        {"two of six samples", sampled(2, 6), {"2 of 6 sampled files look encrypted (s0.pdf: not a valid .pdf file)."}},
        {"two of seven samples", sampled(2, 7), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(analyze(c.in).reasons, c.reasons);
    }

    Inputs many;
    for (auto& path : paths("x", 30, ".locked")) many.plan.copies.emplace_back(path, 1);
    for (auto& path : paths("HELP_DECRYPT", 30, ".txt")) many.plan.copies.emplace_back(path, 1);
    // 60 suspicious files, from two different findings, must still be cut to 20 samples. The set
    // built from them shows that none of the 20 is a repeat.
    const auto report = analyze(many);
    EXPECT_EQ(report.samples.size(), 20u);
    EXPECT_EQ(std::set<std::string>(report.samples.begin(), report.samples.end()).size(), 20u);
}

TEST(ChangeGuard, SourceSizeSwings) {
    constexpr std::uint64_t mib = 1'048'576;
    struct Case {
        std::uint64_t previous;
        std::uint64_t current;
        bool reason;
    };
    // A previous size below 100 MiB is never compared, so even a drop to one byte passes. From
    // there a change of half trips, as in 100 to 150, while 200 to 101 is a drop of 49.5% and does
    // not.
    for (const auto& c : std::vector<Case>{{100 * mib - 1, 1, false}, {100 * mib, 150 * mib, true}, {200 * mib, 101 * mib, false}}) {
        SCOPED_TRACE(c.previous);
        Inputs in;
        in.previous_source_bytes = c.previous;
        in.source.files["big"] = c.current;
        const auto report = analyze(in);
        EXPECT_EQ(report.blocked, c.reason);
        if (c.reason) {
            EXPECT_EQ(report.reasons.at(0), "The source size changed from 100.00 MB to 150.00 MB since the last successful run.");
        }
    }
}

TEST(ChangeGuard, Snapshots) {
    SnapshotInputs in;
    // The share is taken over files that existed before: 30 changed of 30 + 70. The 4 new files
    // count towards the 104 source files but not towards the 100 of the destination.
    in.files_changed = 30;
    in.files_unchanged = 70;
    in.files_new = 4;
    in.bytes_processed = 1234;
    in.changed_files = paths("c", 30, ".crypt");
    in.new_files = {"notes/_readme.txt"};
    const auto report = analyze_snapshot(in);
    EXPECT_EQ(report.reasons,
              (std::vector<std::string>{"30 of 100 files (30%) changed since the last backup; the limit is 20%.",
                                        "1 new file named like a ransom note (for example _readme.txt).",
                                        "30 files end in .crypt, an extension used by ransomware."}));
    EXPECT_EQ(report.samples.front(), "changed c0.crypt");
    EXPECT_EQ(report.source_files, 104u);
    EXPECT_EQ(report.destination_files, 100u);
    EXPECT_EQ(report.deleted_files, 0u);
    EXPECT_EQ(report.source_bytes, 1234u);
}

syncjobs::rclone::LogLine dry_run_line(std::optional<std::string> object, std::optional<std::string> skipped,
                                       std::optional<std::int64_t> size) {
    syncjobs::rclone::LogLine line;
    line.object = std::move(object);
    line.skipped = std::move(skipped);
    line.size = size;
    return line;
}

TEST(ChangeGuard, ListingsPlansAndExtensions) {
    // Carriage returns and spaces around the size are dropped, and a negative or unreadable size
    // becomes 0 so that the file is still listed. Lines without a tab or without a path are
    // skipped, and a repeated path keeps its last size, here 5.
    const auto listing = Listing::parse("12\tdir/a b.txt\r\n 7 \tb\n-1\tc\nabc\td\n12\n13\t\n5\tdir/a b.txt\n");
    EXPECT_EQ(listing.files, (std::unordered_map<std::string, std::uint64_t>{{"dir/a b.txt", 5}, {"b", 7}, {"c", 0}, {"d", 0}}));

    // Only "copy" and "delete" entries that name an object enter the plan; a copy without a size
    // is kept with 0 bytes.
    Plan plan;
    plan.record(dry_run_line("a", "copy", 4));
    plan.record(dry_run_line("b", "copy", std::nullopt));
    plan.record(dry_run_line("c", "delete", 9));
    plan.record(dry_run_line(std::nullopt, "copy", 1));
    plan.record(dry_run_line("d", std::nullopt, 1));
    plan.record(dry_run_line("e", "move", 1));
    EXPECT_EQ(plan.copies, (std::vector<std::pair<std::string, std::int64_t>>{{"a", 4}, {"b", 0}}));
    EXPECT_EQ(plan.deletes, std::vector<std::string>{"c"});

    // The extension is what follows the last dot of the file name, in lower case. A leading or
    // trailing dot gives none, a dot in a folder name does not count, and 12 characters is the
    // longest accepted.
    EXPECT_EQ(extension("a/b.LOCKED"), "locked");
    EXPECT_EQ(extension("dir\\x.tar.gz"), "gz");
    EXPECT_FALSE(extension(".locked"));
    EXPECT_FALSE(extension("name."));
    EXPECT_FALSE(extension("dir.d/name"));
    EXPECT_EQ(extension("a.abcdefghijkl"), "abcdefghijkl");
    EXPECT_FALSE(extension("a.abcdefghijklm"));
}

TEST(ContentSamples, EvenlySpacedChoice) {
    const auto plan_of = [](std::size_t replaced, std::size_t added) {
        Plan plan;
        for (std::size_t i = 0; i < replaced; ++i) plan.copies.emplace_back("r" + std::to_string(i) + ".pdf", 1);
        for (std::size_t i = 0; i < added; ++i) plan.copies.emplace_back("n" + std::to_string(i) + ".txt", 1);
        plan.copies.emplace_back("empty.pdf", 0);
        plan.copies.emplace_back("blob.bin", 5);
        return plan;
    };
    Listing destination = files("r", 30, 1, ".pdf");
    destination.files["empty.pdf"] = 1;
    // Replaced files take all 12 places when there are enough of them, at index i * 30 / 12
    // rounded down: 0, 2, 5, 7 and so on. With only 3 replaced, new files get six places, at i *
    // 20 / 6: 0, 3, 6, 10, 13, 16. The empty file and the .bin are passed over.
    EXPECT_EQ(pick_samples(plan_of(30, 10), destination),
              (std::vector<std::string>{"r0.pdf", "r2.pdf", "r5.pdf", "r7.pdf", "r10.pdf", "r12.pdf", "r15.pdf", "r17.pdf",
                                        "r20.pdf", "r22.pdf", "r25.pdf", "r27.pdf"}));
    EXPECT_EQ(pick_samples(plan_of(3, 20), destination),
              (std::vector<std::string>{"r0.pdf", "r1.pdf", "r2.pdf", "n0.txt", "n3.txt", "n6.txt", "n10.txt", "n13.txt", "n16.txt"}));
    EXPECT_EQ(pick_snapshot_samples({"new.txt", "x.bin"}, {"a.docx", "b.exe"}), (std::vector<std::string>{"a.docx", "new.txt"}));
}

TEST(ContentSamples, HeaderFindings) {
    const std::vector<std::uint8_t> pdf{0x25, 0x50, 0x44, 0x46};
    const std::vector<std::uint8_t> short_zip{0x50, 0x4B, 0x03};
    std::vector<std::uint8_t> every_byte(256);
    std::iota(every_byte.begin(), every_byte.end(), 0);
    const std::vector<std::uint8_t> almost(every_byte.begin(), every_byte.end() - 1);
    struct Case {
        std::string path;
        std::vector<std::uint8_t> head;
        std::optional<std::string> finding;
    };
    // A head shorter than the signature counts as a mismatch, but an empty one gives no finding.
    // Text files are judged by randomness instead: all 256 byte values once are reported, 255 of
    // them are not. Names without a known extension are not judged at all.
    const std::vector<Case> cases{
        {"a.docx", pdf, "not a valid .docx file"},
        {"a.PDF", pdf, std::nullopt},
        {"a.zip", short_zip, "not a valid .zip file"},
        {"a.txt", every_byte, "random-looking content in a .txt file"},
        {"a.txt", almost, std::nullopt},
        {"a.bin", every_byte, std::nullopt},
        {"a.pdf", {}, std::nullopt},
        {"noext", every_byte, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(inspect_header(c.path, c.head), c.finding);
    }
    // Entropy is in bits per byte: 256 equally frequent values give log2(256) = 8, two give 1, and
    // empty input gives 0 instead of a division by zero.
    EXPECT_DOUBLE_EQ(entropy(every_byte), 8.0);
    EXPECT_DOUBLE_EQ(entropy(std::vector<std::uint8_t>(256, 7)), 0.0);
    EXPECT_DOUBLE_EQ(entropy(std::vector<std::uint8_t>{1, 2, 1, 2}), 1.0);
    EXPECT_DOUBLE_EQ(entropy(std::vector<std::uint8_t>{}), 0.0);
}
