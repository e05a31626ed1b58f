/// @file
/// Counters of the engine beyond its five interfaces, for monitoring: what repair costs the
/// sender, and how full the receiver's ring runs and what it gave up. The interfaces' tables stay
/// as they are; these are plain functions beside the factories.
#pragma once

#include "engine/reliable_multicast.h"

/// Datagrams an authenticated stream dropped since Open (RMSetSenderKey, RMSetReceiverKey), by
/// cause; always 0 for a plain one.
struct RMDroppedDatagrams {
  unsigned long noTrailer;  ///< too short to carry the trailer
  unsigned long badTag;     ///< the tag did not match: another key, none, or forged
  unsigned long replayed;   ///< a counter already seen from that source
};

/// A sender's repair traffic, filled by RMGetSenderStatistics.
struct RMSenderStatistics {
  unsigned long repairRounds;   ///< repair rounds started (status packets sent) since Open
  unsigned long repairPackets;  ///< packets sent in answer to repair requests since Open
  /// Fragments in the send queue now, not yet packed and sent: an application that wants
  /// every fragment on the wire waits for 0 before Close, which drops them.
  unsigned long queuedFragments;
  RMDroppedDatagrams droppedRequests;  ///< repair requests an authenticated sender dropped
};

/// A receiver's ring and losses, filled by RMGetReceiverStatistics. Counts in groups or packets.
struct RMReceiverStatistics {
  int pendingGroups;            ///< the window now, as GetPendingGroupCount
  int peakPendingGroups;        ///< the longest window since the previous call (or since Open)
  int groupCapacity;            ///< the ring, as GetGroupCapacity
  unsigned long lostGroups;     ///< groups given up with data packets missing, since Open
  unsigned long lostPackets;    ///< data packets reported through OnDataLost, since Open
  /// Of those, the data packets of streams whose packets disagreed with the receiver's group
  /// size or fragment size (none of such a stream's data is delivered).
  unsigned long mismatchedPackets;
  RMDroppedDatagrams dropped;   ///< on the data and status ports, by an authenticated receiver
};

extern "C" {

/// Reads a sender's repair counters. Any thread; the values may be a moment old, and they stay
/// readable after Close until the next Open.
/// @param sender a sender made by RMCreateSender.
/// @param statistics where the counters go.
/// @return 1 with @p statistics filled; 0, with nothing written, when either pointer is null or
///   @p sender is an implementation of the interface that is not the library's.
KESTRUM_API int RMGetSenderStatistics(IReliableMulticastSender* sender,
                                      RMSenderStatistics* statistics);

/// Reads a receiver's ring and loss counters. Any thread; the values may be a moment old, and
/// they stay readable after Close until the next Open. Reading the peak starts a new peak, so
/// one reader should poll a receiver.
/// @param receiver a receiver made by RMCreateReceiver.
/// @param statistics where the counters go.
/// @return 1 with @p statistics filled; 0, with nothing written, when either pointer is null or
///   @p receiver is an implementation of the interface that is not the library's.
KESTRUM_API int RMGetReceiverStatistics(IReliableMulticastReceiver* receiver,
                                        RMReceiverStatistics* statistics);

}  // extern "C"
