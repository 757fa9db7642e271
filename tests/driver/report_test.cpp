// The report of a run as JSON: every member of the schema, in its order, for a run that
// succeeded and for one refused before it had an output.
#include <gtest/gtest.h>

#include "driver/report.h"

TEST(RunReport, EveryMemberOfTheSchema)
{
    RunReport r;
    r.haveinput = true;
    // The stored rate of 0 is printed as the plain rate, 44100; the output below has its own,
    // 43478, and prints both.
    r.input = {"in.wav", "wav", "16-bit signed PCM", "int16", "signed", 44100, 0, 2, 441, 441, {"NAME: tone"}};
    r.haveoutput = true;
    // A stated frame count of -1 means none is known and prints as null, and the empty list of
    // texts prints as [].
    r.output = {"out.voc", "voc", "8-bit unsigned PCM", "int8", "unsigned", 44100, 43478, 1, 441, -1, {}};
    r.effects = {"avg"};
    // The level decides where a message lands: warnings and notes go to their own arrays as kind
    // and text, while report text becomes the "report" string without its kind, its newline
    // escaped.
    reportmessage(r, BW_WARNING, "narrowed", "Note: out.voc holds 8-bit samples");
    reportmessage(r, BW_NOTE, "note", "Effects: avg");
    reportmessage(r, BW_REPORT, "stat", "Maximum amplitude: 0.366\n");
    r.samplesclipped = 3;
    // The second argument is a ready-made JSON member, placed unquoted after the last one.
    EXPECT_EQ(reportjson(r, "\"job\":{}"),
              "{\"version\":1,\"status\":0,\"message\":null,"
              "\"input\":{\"name\":\"in.wav\",\"type\":\"wav\",\"encoding\":\"16-bit signed PCM\",\"size\":\"int16\","
              "\"style\":\"signed\",\"rate\":44100,\"stored_rate\":44100,\"channels\":2,\"frames\":441,"
              "\"stated_frames\":441,\"texts\":[\"NAME: tone\"]},"
              "\"output\":{\"name\":\"out.voc\",\"type\":\"voc\",\"encoding\":\"8-bit unsigned PCM\",\"size\":\"int8\","
              "\"style\":\"unsigned\",\"rate\":44100,\"stored_rate\":43478,\"channels\":1,\"frames\":441,"
              "\"stated_frames\":null,\"texts\":[]},"
              "\"effects\":[\"avg\"],"
              "\"warnings\":[{\"kind\":\"narrowed\",\"text\":\"Note: out.voc holds 8-bit samples\"}],"
              "\"notes\":[{\"kind\":\"note\",\"text\":\"Effects: avg\"}],"
              "\"counts\":{\"frames_read\":441,\"frames_written\":441,\"samples_clipped\":3},"
              "\"report\":\"Maximum amplitude: 0.366\\n\",\"job\":{}}");
}

TEST(RunReport, ARefusedRun)
{
    // With neither haveinput nor haveoutput set, both files and their frame counts print as null,
    // but the clip count is still 0.
    RunReport r;
    r.status = 2;
    // An error fills the top-level "message" and joins neither array; with no report text, the
    // "report" member is left out.
    reportmessage(r, BW_ERROR, "error", "Sun/NeXT/DEC header doesn't start with magic word");
    EXPECT_EQ(reportjson(r), "{\"version\":1,\"status\":2,\"message\":\"Sun/NeXT/DEC header doesn't start with magic "
                             "word\",\"input\":null,\"output\":null,\"effects\":[],\"warnings\":[],\"notes\":[],"
                             "\"counts\":{\"frames_read\":null,\"frames_written\":null,\"samples_clipped\":0}}");
    EXPECT_STREQ(sizeword(3), "int24");
    EXPECT_STREQ(styleword(6), "ms-adpcm");
    // A code without a word gives an empty string, not the "NONSENSE!" of the printed names.
    EXPECT_STREQ(sizeword(7), "");
    EXPECT_STREQ(styleword(0), "");
}
