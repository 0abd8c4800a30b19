/*
 * Keeps three process-wide lists, two of claim functions and one of path prefixes, behind a single
 * mutex. Additions skip duplicates, and queries work on copies taken under the lock.
 */
#include "zrkwebview/http/request-hooks.h"

#include <algorithm>
#include <mutex>

namespace http {

namespace {

std::mutex gMutex;
std::vector<PluginQueueClaim> gClaims;
std::vector<WorkerPoolClaim> gWorkerClaims;
std::vector<std::string> gLargePaths;

using Claim = bool (*)(HttpRequest& request);

void addClaim(std::vector<Claim>& claims, Claim claim) {
  if (claim == nullptr) return;
  std::lock_guard<std::mutex> lock(gMutex);
  if (std::find(claims.begin(), claims.end(), claim) == claims.end()) claims.push_back(claim);
}

// Claims run on a copy, outside the lock, so a claim may itself register something without
// deadlocking on gMutex, and a slow one does not hold up other threads. They are asked in the
// order added, and the first true ends the search.
bool anyClaims(const std::vector<Claim>& list, HttpRequest& request) {
  std::vector<Claim> claims;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    claims = list;
  }
  for (Claim claim : claims) {
    try {
      if (claim(request)) return true;
    } catch (...) {
      // A claim that fails claims nothing: the request keeps its ordinary queue.
    }
  }
  return false;
}

}  // namespace

// Both claim types are the same function pointer type as Claim, so one helper serves both lists.
void addPluginQueueClaim(PluginQueueClaim claim) { addClaim(gClaims, claim); }

bool isClaimedForPluginQueue(HttpRequest& request) { return anyClaims(gClaims, request); }

void addWorkerPoolClaim(WorkerPoolClaim claim) { addClaim(gWorkerClaims, claim); }

bool isClaimedForWorkerPool(HttpRequest& request) { return anyClaims(gWorkerClaims, request); }

void addLargeContentPath(const std::string& prefix) {
  if (prefix.empty()) return;
  std::lock_guard<std::mutex> lock(gMutex);
  if (std::find(gLargePaths.begin(), gLargePaths.end(), prefix) == gLargePaths.end()) {
    gLargePaths.push_back(prefix);
  }
}

std::vector<std::string> largeContentPaths() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gLargePaths;
}

}  // namespace http
