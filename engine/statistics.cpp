#include "engine/statistics.h"

#include "engine/reliable_multicast_receiver.h"
#include "engine/reliable_multicast_sender.h"

// dynamic_cast, because an application may hand in its own implementation of an interface.
int RMGetSenderStatistics(IReliableMulticastSender* sender, RMSenderStatistics* statistics) {
  auto* ours = dynamic_cast<CReliableMulticastSender*>(sender);
  if (ours == nullptr || statistics == nullptr) return 0;
  statistics->repairRounds = ours->GetRepairRounds();
  statistics->repairPackets = ours->GetRepairPackets();
  statistics->queuedFragments = ours->GetQueuedFragments();
  statistics->droppedRequests = {ours->GetDroppedRequests(0), ours->GetDroppedRequests(1),
                                 ours->GetDroppedRequests(2)};
  return 1;
}

int RMGetReceiverStatistics(IReliableMulticastReceiver* receiver,
                            RMReceiverStatistics* statistics) {
  auto* ours = dynamic_cast<CReliableMulticastReceiver*>(receiver);
  if (ours == nullptr || statistics == nullptr) return 0;
  statistics->pendingGroups = ours->GetPendingGroupCount();
  statistics->peakPendingGroups = ours->TakePeakPendingGroups();
  statistics->groupCapacity = ours->GetGroupCapacity();
  statistics->lostGroups = ours->GetLostGroups();
  statistics->lostPackets = ours->GetUnrepairedPackets();
  statistics->mismatchedPackets = ours->GetMismatchedPackets();
  statistics->dropped = {ours->GetDroppedDatagrams(0), ours->GetDroppedDatagrams(1),
                         ours->GetDroppedDatagrams(2)};
  return 1;
}
