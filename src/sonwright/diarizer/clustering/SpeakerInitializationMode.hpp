#pragma once
// What the speaker database does with an incoming known speaker whose id it already holds:
// reset clears the database before loading, merge merges the incoming speaker into the held
// one, overwrite replaces the held one, skip keeps it and drops the incoming one. Permanent
// speakers can veto merge and overwrite (SpeakerManager::initializeKnownSpeakers).

namespace sonwright {

enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

}  // namespace sonwright
