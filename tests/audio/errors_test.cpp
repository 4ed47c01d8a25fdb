/*
 * Checks how each AudioError kind is rendered: its display message, its chain of messages from the
 * error down to its source, and its debug form, run as one parameterised suite over a table of
 * cases. Two more tests check that the typed root stays reachable after context is added, and that
 * a path with invalid UTF-8 is stored with a replacement character.
 */
#include "audio/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "support/typed_error_case.h"

namespace lumra::test {

using namespace lumra::audio;

namespace {

// OS-style cause for the Open and Decode cases, in the "<description> (os error N)" form that
// os_error_text produces.
const std::string kOs = "No such file or directory (os error 2)";

std::vector<TypedErrorCase> cases() {
  using A = AudioError;
  // Each case holds a name, the error, its message, its chain of links and its debug form; only
  // Open and Decode carry a source, so only their chains have a second link, the bare source text.
  return {
      {"Open",
       raise<A>([] { return A::open("x.wav", kOs); }),
       "failed to open audio file x.wav: " + kOs,
       {"failed to open audio file x.wav: " + kOs, kOs},
       "Open { path: \"x.wav\", source: \"" + kOs + "\" }"},
      {"Decode",
       raise<A>([] { return A::decode("x.flac", "Format not recognised."); }),
       "failed to decode audio file x.flac: Format not recognised.",
       {"failed to decode audio file x.flac: Format not recognised.", "Format not recognised."},
       "Decode { path: \"x.flac\", source: \"Format not recognised.\" }"},
      {"NoTrack",
       raise<A>([] { return A::no_audio_track("x.mp4"); }),
       "no audio track found in x.mp4",
       {"no audio track found in x.mp4"},
       "NoAudioTrack { path: \"x.mp4\" }"},
      {"NoCodecParams",
       raise<A>([] { return A::no_codec_params("x.ogg"); }),
       "audio track in x.ogg has no codec parameters",
       {"audio track in x.ogg has no codec parameters"},
       "NoCodecParams { path: \"x.ogg\" }"},
      {"UnknownRate",
       raise<A>([] { return A::unknown_sample_rate("x.raw"); }),
       "could not determine the sample rate of x.raw",
       {"could not determine the sample rate of x.raw"},
       "UnknownSampleRate { path: \"x.raw\" }"},
  };
}

class AudioErrorText : public ::testing::TestWithParam<TypedErrorCase> {};

// Both the debug form and the chain are read from the typed root inside the base::Error, not from
// the wrapper.
TEST_P(AudioErrorText, MessageChainAndDebugForm) {
  expect_typed_error(
      GetParam(), [](const base::Error& e) { return e.root_as<AudioError>()->debug(); },
      [](const base::Error& e) { return links_of(*e.root_as<AudioError>()); });
}

// Each instance is named from the case's name field, so a failure reports which error kind broke.
INSTANTIATE_TEST_SUITE_P(All, AudioErrorText, ::testing::ValuesIn(cases()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(AudioErrors, ContextAndRootSurviveWrapping) {
  base::Error e = base::Error::from_root(AudioError::open("a.wav", kOs));
  // Context goes in front of the root message, joined by ": ", while the root itself keeps its own
  // text and fields.
  e.add_context("reading audio for utterance u1");
  EXPECT_EQ(e.message(), "reading audio for utterance u1: failed to open audio file a.wav: " + kOs);
  const AudioError* root = e.root_as<AudioError>();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->kind(), AudioError::Kind::Open);
  EXPECT_EQ(root->get_if<AudioError::Open>()->path, "a.wav");
  // kind() reports the variant of an error that was never wrapped.
  EXPECT_EQ(AudioError::unknown_sample_rate("x").kind(), AudioError::Kind::UnknownSampleRate);
}

TEST(AudioErrors, PathsStayValidText) {
  // A path that is not UTF-8 is stored with U+FFFD in place of the bad byte.
  const auto e = AudioError::no_audio_track(std::string("a\xff.wav"));
  EXPECT_EQ(e.get_if<AudioError::NoAudioTrack>()->path, "a\xEF\xBF\xBD.wav");
  EXPECT_EQ(e.message(), "no audio track found in a\xEF\xBF\xBD.wav");
}

}  // namespace
}  // namespace lumra::test
