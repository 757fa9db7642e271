// Chunk layouts of WAV and AIFF through the whole program, and the advice a file named for
// the wrong format gets.
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

// Feeds the program WAV and AIFF files whose chunks vary in kind and place, and checks the
// converted bytes and the exact messages on standard error. These twelve samples are the common
// signal: they include both ends of the 16-bit range and divide evenly into two or four channels.
// The layout test first converts a plain file to each output type and then compares every other
// layout with those results. The other tests build or convert files in a scratch directory of
// their own and match the text that -V or a refused input prints.
const std::vector<int> VALUES = {0, 1000, -1000, 32767, -32768, 5, -5, 77, 12345, -23456, 2, -1};

// The chunk holds just the characters of the text; no terminating zero is added to them.
Bytes textchunk(const std::string& tag, const std::string& text)
{
    return iffchunk(tag, Bytes(text.begin(), text.end()));
}

}  // namespace

// Every layout gives the samples of the plain layout, through the block path of a plain
// conversion and through the sample path (a volume of 1) alike.
TEST(CliLayouts, EveryLayoutConvertsAsThePlainOne)
{
    // The length 5 counts "tool" and its terminating zero. The second zero pads the entry to an
    // even size and is not counted.
    const Bytes list = riffchunk("LIST", ByteBuilder().tag("INFO").tag("ISFT").le32(5).tag("tool").u8(0).u8(0));
    // The samples and the two channels are fixed here, so the files differ only in the format
    // number, the addition to the format chunk and the chunks around the data.
    auto wav = [&](int format, const Bytes& extra, const Bytes& before, const Bytes& between, const Bytes& after) {
        WavSpec w;
        w.format = format;
        w.channels = 2;
        w.fmtextra = extra;
        w.before = before;
        w.between = between;
        w.data = le16s(VALUES);
        w.after = after;
        return wavfile(w);
    };
    // An empty compression makes a plain AIFF, anything else an AIFF-C. The caller passes the data
    // as bytes because their order depends on the compression: sowt is little-endian, the others
    // big-endian. Each of these files also has a text after its samples.
    auto aiff = [&](const std::string& compression, const Bytes& data, const Bytes& before, const Bytes& between) {
        AiffSpec a;
        a.form = compression.empty() ? "AIFF" : "AIFC";
        a.compression = compression;
        a.channels = 2;
        a.data = data;
        a.before = before;
        a.between = between;
        a.after = textchunk("ANNO", "after the data");
        return aifffile(a);
    };
    struct Case {
        const char* label;
        std::string type;
        Bytes file;
    };
    // The fact chunk's two 16-bit values 6 and 0 form one little-endian 32-bit 6, the frames in
    // twelve samples of two channels. JUNK has an odd length of 5, so the walk must step over a
    // pad byte to find the next chunk.
    const Case cases[] = {
        {"WAV, LIST between", "wav", wav(1, {}, {}, list, {})},
        {"WAV, bext and JUNK before, LIST after", "wav",
         wav(1, {}, ByteBuilder().bytes(riffchunk("bext", Bytes(602, 0))).bytes(riffchunk("JUNK", Bytes(5, 0))), {},
             list)},
        {"WAV, extensible with fact and PAD", "wav",
         wav(0xFFFE, extensiblefmt(16, 3), {},
             ByteBuilder().bytes(riffchunk("fact", le16s({6, 0}))).bytes(riffchunk("PAD ", Bytes(300, 0))), {})},
        {"AIFF, texts before and MARK between", "aiff",
         aiff("", be16s(VALUES), ByteBuilder().bytes(textchunk("NAME", "tone")).bytes(textchunk("AUTH", "me")),
              iffchunk("MARK", ByteBuilder().be16(0)))},
        {"AIFF-C NONE", "aiff", aiff("NONE", be16s(VALUES), {}, {})},
        {"AIFF-C sowt", "aiff", aiff("sowt", le16s(VALUES), textchunk("(c) ", "2026"), {})},
    };
    ScratchDir dir;
    dir.put("plain.wav", wav(1, {}, {}, {}, {}));
    for (const char* out : {"au", "sw", "aiff"}) {
        // The reference for this output type has to exist before the cases are compared with it.
        // The plain.sw made here also serves the pipe loop further down.
        ASSERT_EQ(dir.run({"plain.wav", std::string("plain.") + out}).status, 0);
        for (const Case& c : cases) {
            dir.put("in." + c.type, c.file);
            for (bool samplepath : {false, true}) {
                std::vector<std::string> args = {"in." + c.type, std::string("out.") + out};
                // Placed in front, so that the volume applies to the input file.
                if (samplepath)
                    args.insert(args.begin(), {"-v", "1"});
                RunResult r = dir.run(args);
                ASSERT_EQ(r.status, 0) << c.label << r.err;
                EXPECT_EQ(dir.get(std::string("out.") + out), dir.get(std::string("plain.") + out))
                    << c.label << " to " << out << (samplepath ? " through the samples" : "");
            }
        }
    }
    // The walk reads over the chunks it passes, so a pipe serves every layout.
    for (const Case& c : cases) {
        RunOptions o;
        o.input = c.file;
        o.inputpipe = true;
        // The name "-" has no ending to tell a type by, so -t is needed on both sides.
        RunResult r = dir.run({"-t", c.type, "-", "-t", "sw", "-"}, o);
        EXPECT_EQ(r.status, 0) << c.label << r.err;
        EXPECT_EQ(r.outbytes(), dir.get("plain.sw")) << c.label << " from a pipe";
    }
}

// Each expected text is matched with rfind at position 0, which succeeds only at the start of
// standard error. That fixes the order as well: header texts come in the order of their chunks,
// all before the line about the input file.
TEST(CliLayouts, VerboseShowsTextsAndTheExtensibleFormat)
{
    ScratchDir dir;
    AiffSpec a;
    a.data = be16s(VALUES);
    a.before = ByteBuilder().bytes(textchunk("NAME", "A tone")).bytes(textchunk("AUTH", "Someone"));
    // 5000 letters go past the 4096 that are shown, while the other texts are short enough to
    // appear whole.
    a.between = ByteBuilder().bytes(textchunk("(c) ", "2026")).bytes(textchunk("ANNO", std::string(5000, 'x')));
    dir.put("in.aiff", aifffile(a));
    RunResult r = dir.run({"-V", "in.aiff", "-e", "stat"});
    EXPECT_EQ(r.status, 0) << r.err;
    // a long text is shown up to 4096 bytes, as the other header texts are
    EXPECT_EQ(r.err.rfind("brindlewhistle: Name: A tone\nbrindlewhistle: Author: Someone\n"
                          "brindlewhistle: Copyright: 2026\nbrindlewhistle: Annotation: " +
                              std::string(4096, 'x') + "\nbrindlewhistle: Input file: using sample rate 8000\n",
                          0),
              0u)
        << r.err;
    // The same file without -V: the header texts must not appear.
    r = dir.run({"in.aiff", "-e", "stat"});
    EXPECT_EQ(r.err.find("Name:"), std::string::npos) << r.err;

    WavSpec w;
    w.format = 0xFFFE;
    // Twelve samples in four channels are three frames. The mask 0x33 below has four bits set, one
    // for each channel.
    w.channels = 4;
    w.fmtextra = extensiblefmt(12, 0x33);
    w.data = le16s(VALUES);
    dir.put("in.wav", wavfile(w));
    r = dir.run({"-V", "in.wav", "-e", "stat"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("brindlewhistle: WAVE_FORMAT_EXTENSIBLE: format 1, 12 valid bits of 16, channel mask 0x33\n"
                          "brindlewhistle: Input file: using sample rate 8000\n\tsize shorts, style signed (2's "
                          "complement), 4 channels\n",
                          0),
              0u)
        << r.err;

    // A Soundtool header's text, as its writer set it.
    dir.put("in.sw", hostorder16(VALUES));
    // in.sw has no header, so its rate is given here; the Soundtool file carries it, and the next
    // run needs no -r.
    ASSERT_EQ(dir.run({"-r", "8000", "in.sw", "tool.sndt"}).status, 0);
    r = dir.run({"-V", "tool.sndt", "-e", "stat"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("brindlewhistle: tool.sndt - File created by Brindlewhistle\n"
                          "brindlewhistle: Input file: using sample rate 8000\n",
                          0),
              0u)
        << r.err;
}

// Makes one real file of each format, copies its bytes to a name with another format's ending, and
// converts that. With no -t the ending chooses the reader, which must refuse the file with status
// 2 and then name the format the bytes belong to.
TEST(CliLayouts, AFileNamedForTheWrongFormatIsToldItsType)
{
    ScratchDir dir;
    dir.put("in.sw", hostorder16(VALUES));
    for (const char* type : {"wav", "aiff", "8svx", "voc", "au", "sf", "sndt", "hcom"}) {
        std::string name = std::string("real.") + type;
        // HCOM can store only a few rates, 11025 among them, so it does not get the 8000 of the
        // others.
        ASSERT_EQ(dir.run({"-r", std::string(type) == "hcom" ? "11025" : "8000", "in.sw", name}).status, 0) << type;
    }
    AiffSpec aifc;
    aifc.form = "AIFC";
    aifc.compression = "sowt";
    aifc.data = le16s(VALUES);
    dir.put("real.aifc", aifffile(aifc));
    // Eight bytes of bare samples, with no magic word at their start.
    dir.put("ulaw", Bytes{0xFF, 0x80, 0x00, 0x7F, 0x80, 0xFF, 0x7F, 0x00});
    // Begins with RIFF as a WAV file does but has another form type, so the first word alone must
    // not bring the advice to try wav.
    dir.put("avi", ByteBuilder().tag("RIFF").le32(4).tag("AVI ").zeros(20));

    const std::string sun = "Sun/NeXT/DEC header doesn't start with magic word";
    struct Case {
        std::string file;  // what the file holds
        std::string as;    // the name it is given
        std::string err;   // after "brindlewhistle: "
    };
    // An error is the reader's own message and then the advice on a second line, which does not
    // repeat the program's name. For .au the hint about the '.ul' type appears only when no other
    // format is recognized: real.wav gets '-t wav' in its place, while ulaw and avi get the hint.
    const Case cases[] = {
        {"real.wav", "in.au", sun + "\nin.au looks like a RIFF WAVE file: try '-t wav'"},
        {"real.aiff", "in.au", sun + "\nin.au looks like an AIFF file: try '-t aiff'"},
        {"real.aifc", "in.au", sun + "\nin.au looks like an AIFF-C file: try '-t aiff'"},
        {"real.8svx", "in.au", sun + "\nin.au looks like an IFF 8SVX file: try '-t 8svx'"},
        {"real.voc", "in.au", sun + "\nin.au looks like a Creative Voice file: try '-t voc'"},
        {"real.sf", "in.au", sun + "\nin.au looks like an IRCAM SoundFile file: try '-t sf'"},
        {"real.sndt", "in.au", sun + "\nin.au looks like a Soundtool file: try '-t sndt'"},
        {"real.hcom", "in.au", sun + "\nin.au looks like an HCOM file: try '-t hcom'"},
        {"real.au", "in.wav", "Not a RIFF file\nin.wav looks like a Sun/NeXT audio file: try '-t au'"},
        {"real.aiff", "in.wav", "Not a RIFF file\nin.wav looks like an AIFF file: try '-t aiff'"},
        {"real.wav", "in.aiff",
         "AIFF header does not begin with magic word 'FORM'\nin.aiff looks like a RIFF WAVE "
         "file: try '-t wav'"},
        {"real.8svx", "in.aif",
         "AIFF 'FORM' chunk does not specify 'AIFF' as type\nin.aif looks like an IFF 8SVX "
         "file: try '-t 8svx'"},
        {"real.aiff", "in.iff",
         "8SVX: 'FORM' chunk does not specify '8SVX' as type\nin.iff looks like an AIFF file: "
         "try '-t aiff'"},
        {"real.wav", "in.8svx",
         "8SVX: header does not begin with magic word 'FORM'\nin.8svx looks like a RIFF WAVE "
         "file: try '-t wav'"},
        {"real.wav", "in.voc", "VOC file header incorrect\nin.voc looks like a RIFF WAVE file: try '-t wav'"},
        {"real.wav", "in.sf",
         "SF in.sf file: can't read, it is not an IRCAM SoundFile\nin.sf looks like a RIFF WAVE "
         "file: try '-t wav'"},
        {"real.aiff", "in.sndt", "SND: unrecognized SND format\nin.sndt looks like an AIFF file: try '-t aiff'"},
        {"real.aiff", "in.hcom", "Mac header type is not FSSD\nin.hcom looks like an AIFF file: try '-t aiff'"},
        // no magic of another format: the reader's own message alone
        {"ulaw", "in.au", sun + "\nTry the '.ul' file type with '-t ul -r 8000 filename'"},
        {"avi", "in.au", sun + "\nTry the '.ul' file type with '-t ul -r 8000 filename'"},
        {"avi", "in.wav", "Not a WAVE file"},
        {"ulaw", "in.aiff", "AIFF header does not begin with magic word 'FORM'"},
    };
    for (const Case& c : cases) {
        dir.put(c.as, dir.get(c.file));
        RunResult r = dir.run({c.as, "out.sw"});
        EXPECT_EQ(r.status, 2) << c.file << " as " << c.as;
        // The whole of standard error is compared, so an added line, such as advice where none is
        // due, fails too.
        EXPECT_EQ(r.err, "brindlewhistle: " + c.err + "\n") << c.file << " as " << c.as;
        std::remove(dir.path(c.as).c_str());
    }
    // With -x the header words are read swapped; the advice still sees the bytes as they stand.
    dir.put("in.sf", dir.get("real.wav"));
    // The same bytes and name as the in.sf case in the table, and the same text expected, so the
    // swap must not change what is recognized.
    RunResult x = dir.run({"-x", "in.sf", "out.sw"});
    EXPECT_EQ(x.status, 2);
    EXPECT_EQ(x.err, "brindlewhistle: SF in.sf file: can't read, it is not an IRCAM SoundFile\nin.sf looks like a RIFF "
                     "WAVE file: try '-t wav'\n");
    // From a pipe the advice reads what it needs of the stream, and names it "-".
    RunOptions o;
    o.input = dir.get("real.wav");
    o.inputpipe = true;
    // Both ends are standard streams and no file is named, so this run does not need the scratch
    // directory.
    RunResult r = runbw({"-t", "au", "-", "-t", "sw", "-"}, o);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "brindlewhistle: " + sun + "\n- looks like a RIFF WAVE file: try '-t wav'\n");
}
