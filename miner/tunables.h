// The mining core's tunables. Each one is fixed by the network or by the
// miner's observable behaviour; the static_asserts state the rule each must keep.
#pragma once

#include "hash/velquor.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

// Attempts a worker counts locally before adding them to the shared total.
inline constexpr int32_t ATTEMPT_FLUSH_THRESHOLD = 20000;
static_assert(ATTEMPT_FLUSH_THRESHOLD > 0, "the batch must flush");
static_assert(VELQUOR_MAX_LANES < static_cast<uint32_t>(ATTEMPT_FLUSH_THRESHOLD),
              "one batch must not cross the flush threshold twice");

// Attempts also reach the total at least this often, so that the rate is
// right however slowly a machine hashes.
inline constexpr std::chrono::milliseconds ATTEMPT_FLUSH_INTERVAL{1000};

// How long a worker sleeps while no work has been published.
inline constexpr std::chrono::milliseconds NO_WORK_SLEEP{50};
static_assert(NO_WORK_SLEEP.count() > 0, "an idle worker must not spin");

// A payload text longer than this is hashed one lane at a time: its BLAKE2b
// pass dominates the attempt, so side-by-side lanes would gain nothing and
// each would hold a copy of the text.
inline constexpr size_t LARGE_PAYLOAD_BYTES = 65536;

// The supervisor's tick, and when its poll and display fall due.
inline constexpr std::chrono::milliseconds SUPERVISOR_TICK{200};
inline constexpr double POLL_INTERVAL_SECONDS = 3.0;
inline constexpr double DISPLAY_INTERVAL_SECONDS = 1.0;
static_assert(SUPERVISOR_TICK.count() > 0 && SUPERVISOR_TICK.count() <= 1000,
              "the tick must be positive and no longer than the display interval");

// More than this many rejected shares in a row make the supervisor fetch new work.
inline constexpr int32_t REJECTION_THRESHOLD = 4;
// This many failed chain-tip polls in a row make the supervisor fetch new work.
inline constexpr int FAILED_POLLS_FOR_NEW_WORK = 3;
// Display samples the hash rate is averaged over.
inline constexpr size_t RATE_WINDOW_SAMPLES = 5;
static_assert(REJECTION_THRESHOLD >= 0 && FAILED_POLLS_FOR_NEW_WORK >= 1 && RATE_WINDOW_SAMPLES >= 1,
              "the supervisor's thresholds must be reachable");

// Shares found but not yet sent, at most. The queue only fills when nodes
// answer far slower than shares are found; past it a share is counted lost.
inline constexpr size_t SUBMIT_QUEUE_CAPACITY = 1024;
static_assert(SUBMIT_QUEUE_CAPACITY >= 16, "room for a burst of shares while a node answers");

// A share whose node did not process it (refused, reset or timed out before
// an answer, 502/503/504) is sent again after these delays, the last one
// repeating, for as long as its work is current and it is younger than
// RESEND_MAX_AGE: a node restarting behind a proxy loses none of them.
inline constexpr std::chrono::milliseconds RESEND_DELAYS[] = {std::chrono::milliseconds(500),
                                                              std::chrono::milliseconds(1000),
                                                              std::chrono::milliseconds(2000),
                                                              std::chrono::milliseconds(4000)};
inline constexpr std::chrono::seconds RESEND_MAX_AGE{120};
// How often a share waiting to be sent again looks whether new work has made
// it stale, so that shares of the new work queued behind it do not wait.
inline constexpr std::chrono::milliseconds STALE_CHECK_INTERVAL{100};
static_assert(RESEND_DELAYS[0].count() > 0, "a resend must not spin on a node that refuses at once");

// How long a stop lets the workers finish their batch and the submitter its
// last shares (a last try for those waiting to be sent again) before the
// summary is written regardless.
inline constexpr std::chrono::milliseconds STOP_JOIN_DEADLINE{2500};

// Threads whose attempts are counted one by one (the rest count in the total).
inline constexpr size_t THREAD_STATS_SLOTS = 1024;
