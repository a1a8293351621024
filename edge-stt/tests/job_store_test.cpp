// The job record on disk: its exact text, the atomic replacement, and the strict reader with
// the texts it refuses records with.
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/stt/job.hpp"
#include "stt_link_helpers.hpp"

namespace dorv::stt {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// Builds a record that touches each layout rule the golden text pins: a non-finite duration, a
// text with quotes and a newline to escape, a word end small enough for exponent form, a segment
// without speaker or words, a chunk with no segments, and one diarization turn.
Job sample_job() {
  Job job;
  job.id = "ws_00112233445566778899aabbccddeeff";
  job.status = JobStatus::Running;
  job.params = JobParams{"en-US", true, 2};
  job.audio_file = "audio.wav";
  job.created_at = 1'700'000'000'000;
  job.updated_at = 1'700'000'000'500;
  // NaN has no JSON form: it is written as null and reads back as absent, which is why the round
  // trip below resets it before comparing.
  job.audio_duration_s = std::numeric_limits<float>::quiet_NaN();
  job.chunks = {
      Chunk{0, 0.0f, 30.4f, true,
            {Segment{0, 0.5f, 20.0f, "Hello \"there\"\n", "SPEAKER_00", {Word{"Hello", 0.5f, 1e-7f}}},
             Segment{1, 20.0f, 30.4f, "bye", std::nullopt, {}}}},
      Chunk{1, 30.4f, 61.25f, false, {}},
  };
  job.diarization = {DiarizationTurn{3.5f, 7.25f, "SPEAKER_01"}};
  job.ws_request_id = "req-1";
  return job;
}

// The exact bytes write_job must produce for sample_job: two-space indent, absent optionals as
// null, a segment's missing speaker and empty words left out while an empty segments list stays as
// [], and diarization turns as three-element arrays rather than objects.
constexpr std::string_view kGolden = R"({
  "id": "ws_00112233445566778899aabbccddeeff",
  "status": "running",
  "params": {
    "language": "en-US",
    "diarize": true,
    "num_speakers": 2
  },
  "audio_file": "audio.wav",
  "created_at": 1700000000000,
  "updated_at": 1700000000500,
  "detected_language": null,
  "audio_duration_s": null,
  "transcript_text": null,
  "chunks": [
    {
      "index": 0,
      "start_s": 0.0,
      "end_s": 30.4,
      "done": true,
      "segments": [
        {
          "id": 0,
          "start": 0.5,
          "end": 20.0,
          "text": "Hello \"there\"\n",
          "speaker": "SPEAKER_00",
          "words": [
            {
              "text": "Hello",
              "start": 0.5,
              "end": 1e-07
            }
          ]
        },
        {
          "id": 1,
          "start": 20.0,
          "end": 30.4,
          "text": "bye"
        }
      ]
    },
    {
      "index": 1,
      "start_s": 30.4,
      "end_s": 61.25,
      "done": false,
      "segments": []
    }
  ],
  "diarization": [
    [
      3.5,
      7.25,
      "SPEAKER_01"
    ]
  ],
  "error": null,
  "ws_request_id": "req-1"
})";

TEST(JobStore, WritesTheGoldenTextAndReadsItBack) {
  dorv::testing::TempDir store;
  Job job = sample_job();
  // write_job places the record at <store>/<id>/job.json by way of a job.json.tmp sibling, which
  // must be gone once the write succeeds.
  ASSERT_TRUE(write_job(store.path(), job));
  const fs::path folder = store.path() / job.id;
  EXPECT_EQ(read_file(folder / "job.json"), kGolden);
  EXPECT_FALSE(fs::exists(folder / "job.json.tmp"));

  auto back = read_job(store.path(), job.id);
  ASSERT_TRUE(back) << back.error();
  EXPECT_FALSE(back->audio_duration_s) << "a duration that is not finite reads back as absent";
  // NaN never compares equal, and the reader gives absent anyway, so the expected job must hold
  // absent too.
  job.audio_duration_s.reset();
  EXPECT_EQ(*back, job);
  // 30.4f and 1e-7f come back as the very same floats, so the written decimal keeps enough digits
  // to round-trip a float.
  EXPECT_EQ(back->chunks[0].end_s, 30.4f);
  EXPECT_EQ(back->chunks[0].segments[0].words[0].end, 1e-7f);

  // A second write replaces the record; a stale temporary file is overwritten.
  std::ofstream(folder / "job.json.tmp") << "torn";
  // Emptying chunks and diarization checks that empty lists are written inline as [] rather than
  // opened over several lines.
  job.status = JobStatus::Completed;
  job.chunks.clear();
  job.diarization.clear();
  ASSERT_TRUE(write_job(store.path(), job));
  EXPECT_FALSE(fs::exists(folder / "job.json.tmp"));
  auto text = read_file(folder / "job.json");
  EXPECT_NE(text.find("\"chunks\": [],\n  \"diarization\": [],"), std::string::npos) << text;
  EXPECT_EQ(read_job(store.path(), job.id).value(), job);
}

// The hand-written numbers are the double nearest each float's shortest decimal form, laid out
// as the JSON library lays out numbers (its own digit search is not always the shortest, so
// random values are compared as numbers).
TEST(JobStore, NumbersMatchTheJsonLibraryForEveryMagnitude) {
  // A fixed seed keeps the random floats, and so any failure, the same on every run.
  std::mt19937 random(7);
  std::uniform_int_distribution<std::uint32_t> bits;
  // The listed values cover both zero signs, magnitudes on each side of the exponent-form switch
  // (1e-5/1e-4 and 1e15/1e16), and the float range's largest, smallest normal and smallest
  // denormal values.
  std::vector<float> values = {0.0f, -0.0f, 1.0f, 20.0f, 30.4f, 1e-7f, 1e-5f, 1e-4f, 0.001f, 123456.0f,
                               1e15f, 1e16f, 3.4e38f, -2.5f, 1.17549435e-38f, 1e-45f};
  // Only these first `listed` values are checked as exact text; the random ones are checked as
  // parsed numbers only.
  const std::size_t listed = values.size();
  for (int i = 0; i < 20000; ++i) {
    float f;
    std::uint32_t b = bits(random);
    // Random bit patterns reach every exponent, which uniform values would not; patterns that are
    // not finite are skipped, since they are written as null.
    std::memcpy(&f, &b, 4);
    if (std::isfinite(f)) values.push_back(f);
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float value = values[i];
    Job job;
    job.id = "j";
    job.audio_duration_s = value;
    auto text = encode_job(job).value();
    // The number starts 20 characters after the key's opening quote (the quoted key is 18, then
    // the colon and a space) and ends at the next comma.
    auto at = text.find("\"audio_duration_s\": ") + 20;
    auto written = text.substr(at, text.find(',', at) - at);
    if (i < listed) EXPECT_EQ(written, f32_json(value).dump()) << value;
    EXPECT_EQ(Json::parse(written), f32_json(value)) << written;
    // Whatever text was written must decode to a float equal to the one encoded.
    EXPECT_EQ(decode_job(text).value().audio_duration_s, value);
  }
  // Texts that are not UTF-8 cannot be written.
  Job bad;
  bad.id = "j";
  // A lone 0xff byte is never valid UTF-8, so encoding fails and write_job passes the encoder's
  // message through.
  bad.transcript_text = std::string("\xff");
  dorv::testing::TempDir store;
  EXPECT_EQ(write_job(store.path(), bad).error(), "encode job: a text is not valid UTF-8");
}

TEST(JobStore, DecodingRefusesWithExactTexts) {
  // base holds every required top-level field except params, so each case can add params, or add a
  // second copy of a field to test duplicates.
  const std::string base = R"("id":"j","status":"pending","audio_file":"a.wav","created_at":1,"updated_at":2)";
  // record gives the smallest accepted text; chunk puts a body into a one-chunk list, and segment
  // puts a body into one chunk's segments list.
  auto record = [&](std::string extra) { return "{" + base + ",\"params\":{}" + extra + "}"; };
  auto chunk = [&](std::string body) { return record(",\"chunks\":[" + body + "]"); };
  auto segment = [&](std::string body) {
    return chunk(R"({"index":0,"start_s":0,"end_s":1,"segments":[)" + body + "]}");
  };
  // One decode case: an input text and the exact message it must be refused with.
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // The cases pin these rules: unknown top-level fields are accepted; duplicates are refused at
  // every level, and a duplicated status is reported as a duplicate, not as an unknown variant;
  // num_speakers must fit i32, so -2147483648 passes and one past either end fails; integers stand
  // for floats, strings do not; a chunk's done and segments may be left out; words, if present,
  // must be a list; diarization turns are exactly number, number, string.
  const Case cases[] = {
      {record(""), ""},
      {R"({"id":"j","status":"pending","params":{},"audio_file":"a","updated_at":2})", "missing field `created_at`"},
      {R"({"id":"j","status":"pending","audio_file":"a","created_at":1,"updated_at":2})", "missing field `params`"},
      {record(",\"id\":\"k\""), "duplicate field `id`"},
      {record(",\"status\":\"done\""), "duplicate field `status`"},
      {"{" + base + R"(,"status":"done","params":{}})", "duplicate field `status`"},
      {"{" + base.substr(base.find(",\"audio") + 1) + R"(,"id":"j","status":"done","params":{}})",
       "unknown variant `done`, expected one of `pending`, `running`, `completed`, `failed`"},
      {"{" + base + R"(,"params":{"diarize":true,"diarize":false}})", "duplicate field `diarize`"},
      {"{" + base + R"(,"params":{"num_speakers":2147483648}})", "invalid value: integer `2147483648`, expected i32"},
      {"{" + base + R"(,"params":{"num_speakers":-2147483649}})", "invalid value: integer `-2147483649`, expected i32"},
      {"{" + base + R"(,"params":{"num_speakers":-2147483648,"language":null}})", ""},
      {"{" + base + R"(,"params":{"diarize":"yes"}})", "invalid type: string \"yes\", expected a boolean"},
      {"{" + base + R"(,"params":[]})", "invalid type: sequence, expected struct JobParams"},
      {record(",\"surprise\":[1,2]"), ""},
      {record(",\"audio_duration_s\":12"), ""},
      {record(",\"audio_duration_s\":\"12\""), "invalid type: string \"12\", expected f32"},
      {record(",\"created_at\":-1").replace(record("").find("\"created_at\":1,"), 15, ""),
       "invalid value: integer `-1`, expected u64"},
      {record(",\"error\":5"), "invalid type: integer `5`, expected a string"},
      {chunk(R"({"index":0,"start_s":0,"end_s":1})"), ""},
      {chunk(R"({"index":0,"start_s":0})"), "missing field `end_s`"},
      {chunk(R"({"index":0,"start_s":0,"end_s":1,"end_s":2})"), "duplicate field `end_s`"},
      {chunk(R"({"index":1.5,"start_s":0,"end_s":1})"), "invalid type: floating point `1.5`, expected u64"},
      {segment(R"({"id":0,"start":0,"end":1,"text":"a"})"), ""},
      {segment(R"({"id":0,"start":0,"end":1})"), "missing field `text`"},
      {segment(R"({"id":0,"start":0,"end":1,"text":"a","text":"b"})"), "duplicate field `text`"},
      {segment(R"({"id":0,"start":0,"end":1,"text":"a","words":null})"), "invalid type: null, expected a sequence"},
      {segment(R"({"id":0,"start":0,"end":1,"text":"a","words":[{"text":"a","start":0}]})"), "missing field `end`"},
      {segment(R"({"id":0,"start":0,"end":1,"text":"a","words":[{"text":"a","start":0,"end":1,"end":1}]})"),
       "duplicate field `end`"},
      {record(",\"diarization\":[[1,2,\"S\"]]"), ""},
      {record(",\"diarization\":[[1,2]]"), "invalid length 2, expected a tuple of size 3"},
      {record(",\"diarization\":[[1,2,3]]"), "invalid type: integer `3`, expected a string"},
      {record(",\"diarization\":[{}]"), "invalid type: map, expected a tuple of size 3"},
      {"[]", "invalid type: sequence, expected struct Job"},
  };
  // An accepted case that fails prints the decoder's message; a refused case that decodes stops
  // the test at once, since its error() could not be read.
  for (const auto& c : cases) {
    auto job = decode_job(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(job) << c.text << "\n" << job.error();
    } else {
      ASSERT_FALSE(job) << c.text;
      EXPECT_EQ(job.error(), c.error) << c.text;
    }
  }

  // An empty params object gives the defaults; integers stand for floats.
  auto job = decode_job(record(",\"audio_duration_s\":12")).value();
  // An empty params object takes every default of JobParams.
  EXPECT_EQ(job.params, JobParams{});
  EXPECT_EQ(job.audio_duration_s, 12.0f);
  // Fields the text leaves out come back empty.
  EXPECT_TRUE(job.chunks.empty() && job.diarization.empty() && !job.error && !job.ws_request_id);
}

// Every read failure starts with "read" or "decode" followed by the record's full path, then the
// system or decoder message.
TEST(JobStore, ReadErrorsNameTheFile) {
  dorv::testing::TempDir store;
  const fs::path dir = store.path();
  auto put = [&](const std::string& id, const std::string& text) {
    fs::create_directories(dir / id);
    std::ofstream(dir / id / "job.json") << text;
  };
  // A missing record reports the system text for a file that does not exist.
  EXPECT_EQ(read_job(dir, "none").error(),
            "read " + (dir / "none" / "job.json").string() + ": No such file or directory");
  // A truncated text passes the read and fails in decoding, with the JSON library's parse error
  // after the path.
  put("torn", "{\"id\":");
  auto torn = read_job(dir, "torn");
  ASSERT_FALSE(torn);
  EXPECT_TRUE(torn.error().starts_with("decode " + (dir / "torn" / "job.json").string() + ": [json.exception.parse_error"))
      << torn.error();

  // Hand-placed records that are no regular file: refused at once, never read forever or
  // waited on.
  fs::create_directories(dir / "pipe");
  // A FIFO would block the reader until some writer opens it, so non-regular files must be refused
  // before reading.
  ASSERT_EQ(::mkfifo((dir / "pipe" / "job.json").c_str(), 0600), 0);
  fs::create_directories(dir / "zero");
  // A link to /dev/zero is followed, and that device never ends, so it is refused like the pipe
  // rather than read forever.
  fs::create_symlink("/dev/zero", dir / "zero" / "job.json");
  // A folder named job.json gives the system's "Is a directory" text.
  fs::create_directories(dir / "folder" / "job.json");
  for (const char* id : {"pipe", "zero"})
    EXPECT_EQ(read_job(dir, id).error(), "read " + (dir / id / "job.json").string() + ": Invalid argument");
  EXPECT_EQ(read_job(dir, "folder").error(), "read " + (dir / "folder" / "job.json").string() + ": Is a directory");

  // A copied folder keeps the id of its original: refused, or the pipeline would write one
  // job's results into another's folder.
  Job job = sample_job();
  ASSERT_TRUE(write_job(dir, job));
  // The copy holds a record whose id names the original folder; reading it through the folder
  // "copy" must fail.
  fs::copy(dir / job.id, dir / "copy");
  EXPECT_EQ(read_job(dir, "copy").error(),
            "decode " + (dir / "copy" / "job.json").string() + ": id `" + job.id + "` does not match its folder");

  // An unwritable store: the folder cannot be made.
  std::ofstream(dir / "file") << "x";
  // Using a regular file as the store makes creating its subfolder fail with "Not a directory".
  job.id = "x";
  EXPECT_EQ(write_job(dir / "file", job).error(),
            "create " + (dir / "file" / "x").string() + ": Not a directory");
}

}  // namespace
}  // namespace dorv::stt
