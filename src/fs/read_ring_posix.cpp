#include "fs/posix/read_ring.h"

#include <fcntl.h>
#include <liburing.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace ostrabel {
namespace {

// Chains of one submission: as many as the ring's table of files has slots, each chain opening
// into its own. 64 chains keep a thread's submission in the kernel long enough to pay for the
// call, and the buffers they read into small.
constexpr unsigned kSlots = 64;
// Requests of one submission: room for the chains of a sample (open, two reads, close) and more.
constexpr unsigned kEntries = 128;
// A chain of more steps than this is made by plain calls: whole reads of a large file are
// few, and long, and gain nothing from a ring.
constexpr size_t kMostSteps = 64;

// The system has no openat2, or refuses it to this process.
bool Openat2Refused(int error) { return error == ENOSYS || error == EPERM || error == E2BIG; }

// Describes the open file `fd`, found as `name`, in `answer` as the reading calls describe it;
// false, with the failure in `answer`, where it cannot be described or is no regular file.
bool DescribeOpen(int fd, const std::string& name, ReadAnswer* answer) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    answer->error = static_cast<uint32_t>(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    answer->error = EINVAL;
    return false;
  }
  FillInformation(IsHiddenName(name) ? "." : "", st, &answer->info);
  return true;
}

}  // namespace

struct ReadRing::Chain {
  size_t begin = 0;  // its first request
  size_t end = 0;    // the request after its last
  bool opens = false;
  // Opened into a slot of the ring's table and let go in the one submission: no step needs a
  // descriptor of the process's own.
  bool direct = false;
  int fd = -1;  // the file kept open, or opened for the second submission
  bool broken = false;
  bool plain = false;
  // Where the open starts, held until it is made.
  SharedFolder folder;
  int from = AT_FDCWD;
  std::string path;
  bool beneath = false;
  struct open_how how;
  // Of a chain made on a descriptor: its next step, the end of the steps submitted in the
  // present round, and what its steps made so far did.
  size_t next = 0;
  size_t queuedEnd = 0;
  bool describedBadly = false;
  bool closed = false;
};

namespace {

// Whether a step of `chain` was answered EAGAIN: older kernels answer so a read of a file opened
// with O_NONBLOCK, as the reading calls open files, where it would wait for the disk, rather than
// wait in a worker of the ring's. The chain is then made again, with plain calls.
bool Unfinished(const std::vector<int>& results, size_t base, const ReadRing::Chain& chain) {
  for (size_t i = chain.begin + (chain.opens ? 1 : 0); i < chain.end; ++i) {
    if (results[i - base] == -EAGAIN) return true;
  }
  return false;
}

}  // namespace

bool ReadRing::Usable(std::string* why) {
  struct io_uring ring;
  int error = io_uring_queue_init(8, &ring, 0);
  if (error < 0) {
    *why = std::string("io_uring refused: ") + std::strerror(-error);
    return false;
  }
  struct io_uring_probe* probe = io_uring_get_probe_ring(&ring);
  bool usable = probe != nullptr;
  for (int op : {IORING_OP_OPENAT, IORING_OP_OPENAT2, IORING_OP_READ, IORING_OP_CLOSE}) {
    usable = usable && io_uring_opcode_supported(probe, op);
  }
  if (probe != nullptr) io_uring_free_probe(probe);
  if (!usable) *why = "io_uring lacks a kind of request the reads need";
  // A table of files of the ring's own.
  if (usable && io_uring_register_files_sparse(&ring, kSlots) < 0) {
    usable = false;
    *why = "io_uring refuses a table of files";
  }
  // Kernels before the slots took an open and gave a descriptor instead: one open tells.
  if (usable) {
    struct io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    io_uring_prep_openat_direct(sqe, AT_FDCWD, "/", O_RDONLY | O_DIRECTORY, 0, 0);
    struct io_uring_cqe* cqe = nullptr;
    int opened = -EIO;
    if (io_uring_submit_and_wait(&ring, 1) >= 0 && io_uring_wait_cqe(&ring, &cqe) == 0) {
      opened = cqe->res;
      io_uring_cqe_seen(&ring, cqe);
    }
    if (opened > 0) close(opened);
    if (opened != 0) {
      usable = false;
      *why = "io_uring opens no files into slots of its own";
    }
  }
  io_uring_queue_exit(&ring);
  return usable;
}

std::unique_ptr<ReadRing> ReadRing::Create() {
  auto ring = std::make_unique<struct io_uring>();
  struct io_uring_params params;
  std::memset(&params, 0, sizeof params);
  // One thread submits and reaps: the kernel need not interrupt it to run completions, and
  // best keeps them, and the steps they let go on, until it waits for them.
  bool made = false;
  for (unsigned flags : {IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN,
                         IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN, 0u}) {
    std::memset(&params, 0, sizeof params);
    params.flags = flags;
    made = io_uring_queue_init_params(kEntries, ring.get(), &params) == 0;
    if (made) break;
  }
  if (!made) return nullptr;
  if (io_uring_register_files_sparse(ring.get(), kSlots) < 0) {
    io_uring_queue_exit(ring.get());
    return nullptr;
  }
  return std::unique_ptr<ReadRing>(new ReadRing(std::move(ring)));
}

ReadRing::ReadRing(std::unique_ptr<struct io_uring> ring) : ring_(std::move(ring)) {}

ReadRing::~ReadRing() { io_uring_queue_exit(ring_.get()); }

void ReadRing::Make(FolderTable& folders, int flags, const ReadRequest* requests,
                    ReadAnswer* answers, size_t count,
                    const std::function<void(size_t, size_t)>& plain) {
  std::vector<Chain> chains;
  for (size_t i = 0; i < count; ++i) {
    answers[i] = ReadAnswer();
    const bool starts = requests[i].step == ReadStep::kOpen || requests[i].file != kInvalidReading;
    if (starts || chains.empty()) {
      chains.emplace_back();
      chains.back().begin = i;
      chains.back().opens = requests[i].step == ReadStep::kOpen;
      // Steps before any chain has a file have none to be made on.
      chains.back().broken = !starts;
      if (requests[i].file != kInvalidReading && !chains.back().opens) {
        chains.back().fd = static_cast<int>(requests[i].file);
      }
    }
    chains.back().end = i + 1;
  }
  // A batch the ring would make in as many system calls as the plain calls take goes to them:
  // each of its steps costs the kernel as much in the ring, and a submission more than a call.
  size_t plainCalls = 0;
  size_t ringCalls = 0;
  bool opens = false;
  bool onDescriptors = false;
  for (const Chain& chain : chains) {
    const ReadRequest& head = requests[chain.begin];
    bool direct =
        chain.opens && head.expected == nullptr && requests[chain.end - 1].step == ReadStep::kClose;
    for (size_t i = chain.begin; i < chain.end; ++i) {
      ++plainCalls;
      if (requests[i].step == ReadStep::kDescribe) ++ringCalls;
      direct = direct && requests[i].step != ReadStep::kDescribe &&
               (requests[i].step != ReadStep::kClose || i + 1 == chain.end);
    }
    if (chain.opens && head.expected != nullptr) ++plainCalls, ++ringCalls;
    opens = opens || chain.opens;
    onDescriptors = onDescriptors || (!direct && chain.end - chain.begin > (chain.opens ? 1 : 0));
  }
  ringCalls += (opens ? 1 : 0) + (onDescriptors ? 1 : 0);
  if (ringCalls >= plainCalls) {
    plain(0, count);
    return;
  }
  size_t first = 0;
  while (first < chains.size()) {
    size_t last = first;
    size_t entries = 0;
    while (last < chains.size() && last - first < kSlots) {
      const size_t steps = chains[last].end - chains[last].begin;
      if (steps > kMostSteps) {
        if (last == first) {
          plain(chains[last].begin, chains[last].end);
          ++first;
        }
        break;
      }
      if (entries + steps > kEntries) break;
      entries += steps;
      ++last;
    }
    if (last > first) {
      MakeGroup(folders, flags, requests, answers, &chains[first], last - first, plain);
    }
    first = std::max(first, last);
  }
}

void ReadRing::MakeGroup(FolderTable& folders, int flags, const ReadRequest* requests,
                         ReadAnswer* answers, Chain* chains, size_t count,
                         const std::function<void(size_t, size_t)>& plain) {
  struct io_uring* ring = ring_.get();
  auto notMade = [&](const Chain& chain, size_t from) {
    for (size_t i = from; i < chain.end; ++i) answers[i].error = kErrorNotMade;
  };
  // The first submission: every open, and the whole of each chain that needs no descriptor.
  size_t submitted = 0;
  for (size_t c = 0; c < count; ++c) {
    Chain& chain = chains[c];
    if (chain.broken) {
      notMade(chain, chain.begin);
      continue;
    }
    if (!chain.opens) continue;
    const ReadRequest& open = requests[chain.begin];
    if (open.folder == nullptr) {
      chain.path = *open.name;
    } else {
      std::string below;
      if (!open.folderAsListed) chain.folder = folders.HeldFor(*open.folder, *open.name, &below);
      if (!chain.folder) {
        int error = 0;
        chain.folder = folders.Reach(*open.folder, &error);
        if (!chain.folder) {
          answers[chain.begin].error = static_cast<uint32_t>(error);
          chain.broken = true;
          notMade(chain, chain.begin + 1);
          continue;
        }
      }
      chain.from = chain.folder->fd();
      chain.beneath = !below.empty();
      chain.path = chain.beneath ? below : *open.name;
    }
    // Only a chain that ends by letting its file go, with no description, keeps it in a slot.
    bool direct = open.expected == nullptr && requests[chain.end - 1].step == ReadStep::kClose;
    for (size_t i = chain.begin + 1; i < chain.end; ++i) {
      direct = direct && requests[i].step != ReadStep::kDescribe &&
               (requests[i].step != ReadStep::kClose || i + 1 == chain.end);
    }
    chain.direct = direct;
    // Slots take no close-on-exec flag: they are no descriptors of the process.
    const int openFlags = direct ? flags & ~O_CLOEXEC : flags;
    std::memset(&chain.how, 0, sizeof chain.how);
    chain.how.flags = static_cast<uint64_t>(openFlags);
    chain.how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    struct io_uring_sqe* sqe = io_uring_get_sqe(ring);
    if (chain.beneath) {
      if (direct) {
        io_uring_prep_openat2_direct(sqe, chain.from, chain.path.c_str(), &chain.how,
                                     static_cast<unsigned>(c));
      } else {
        io_uring_prep_openat2(sqe, chain.from, chain.path.c_str(), &chain.how);
      }
    } else if (direct) {
      io_uring_prep_openat_direct(sqe, chain.from, chain.path.c_str(), openFlags, 0,
                                  static_cast<unsigned>(c));
    } else {
      io_uring_prep_openat(sqe, chain.from, chain.path.c_str(), openFlags, 0);
    }
    io_uring_sqe_set_data64(sqe, chain.begin);
    ++submitted;
    if (!direct) continue;
    // A failed open cancels the rest of the chain; a failed or short read cancels nothing, and
    // the close always follows the reads.
    io_uring_sqe_set_flags(sqe, IOSQE_IO_LINK);
    for (size_t i = chain.begin + 1; i < chain.end; ++i) {
      const ReadRequest& request = requests[i];
      sqe = io_uring_get_sqe(ring);
      if (request.step == ReadStep::kRead) {
        io_uring_prep_read(sqe, static_cast<int>(c), request.buffer, request.count,
                           static_cast<uint64_t>(request.offset));
        io_uring_sqe_set_flags(sqe, IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK);
      } else {
        io_uring_prep_close_direct(sqe, static_cast<unsigned>(c));
      }
      io_uring_sqe_set_data64(sqe, i);
      ++submitted;
    }
  }
  // Each request is answered at its own number; the open of a chain is its first.
  // What the ring does not answer, should it fail as a whole, failed.
  std::vector<int> results(chains[count - 1].end - chains[0].begin, -EIO);
  const size_t base = chains[0].begin;
  SubmitAndReap(submitted, [&](uint64_t i, int result) { results[i - base] = result; });
  for (size_t c = 0; c < count; ++c) {
    Chain& chain = chains[c];
    if (chain.broken || !chain.opens) continue;
    const int opened = results[chain.begin - base];
    if (opened < 0 && chain.beneath && Openat2Refused(-opened)) {
      chain.plain = true;
      plain(chain.begin, chain.end);
      continue;
    }
    chain.folder.reset();
    if (opened < 0) {
      answers[chain.begin].error = static_cast<uint32_t>(-opened);
      chain.broken = true;
      notMade(chain, chain.begin + 1);
      continue;
    }
    if (chain.direct) {
      if (Unfinished(results, base, chain)) {
        plain(chain.begin, chain.end);
        continue;
      }
      for (size_t i = chain.begin + 1; i < chain.end; ++i) {
        const int result = results[i - base];
        if (result == -ECANCELED) {
          answers[i].error = kErrorNotMade;
        } else if (result < 0) {
          answers[i].error = static_cast<uint32_t>(-result);
        } else if (requests[i].step == ReadStep::kRead) {
          answers[i].count = result;
        }
      }
      continue;
    }
    chain.fd = opened;
    const ReadRequest& open = requests[chain.begin];
    if (open.expected != nullptr) {
      struct stat st;
      const bool regular = fstat(chain.fd, &st) == 0 && S_ISREG(st.st_mode);
      if (regular)
        FillInformation(IsHiddenName(*open.name) ? "." : "", st, &answers[chain.begin].info);
      if (!regular || answers[chain.begin].info.identity != *open.expected) {
        answers[chain.begin].info = FileInformation();
        answers[chain.begin].error = regular ? kErrorNotAsListed : EINVAL;
        close(chain.fd);
        chain.fd = -1;
        chain.broken = true;
        notMade(chain, chain.begin + 1);
      }
    }
  }
  // The rest: the steps on descriptors, of files checked or kept open. Descriptions are made on
  // this thread: the ring hands every statx to a worker thread of its own, and the reads linked
  // after one would wait for that thread to run. The reads and the close between two
  // descriptions go to the ring, linked, a submission for each such stretch of every chain.
  for (size_t c = 0; c < count; ++c) {
    chains[c].next = chains[c].begin + (chains[c].opens ? 1 : 0);
  }
  const std::string unnamed;
  for (;;) {
    submitted = 0;
    for (size_t c = 0; c < count; ++c) {
      Chain& chain = chains[c];
      chain.queuedEnd = chain.next;
      if (chain.broken || chain.plain || chain.direct) continue;
      const std::string& name = chain.opens ? *requests[chain.begin].name : unnamed;
      while (chain.next < chain.end) {
        const ReadRequest& request = requests[chain.next];
        ReadAnswer& answer = answers[chain.next];
        if (chain.closed || request.step == ReadStep::kOpen ||
            (chain.describedBadly && request.step != ReadStep::kClose)) {
          answer.error = kErrorNotMade;
        } else if (request.step == ReadStep::kDescribe) {
          const std::string& own = chain.opens || request.name == nullptr ? name : *request.name;
          chain.describedBadly = !DescribeOpen(chain.fd, own, &answer);
        } else {
          break;
        }
        ++chain.next;
      }
      struct io_uring_sqe* sqe = nullptr;
      size_t i = chain.next;
      while (i < chain.end) {
        const ReadRequest& request = requests[i];
        if (request.step != ReadStep::kRead && request.step != ReadStep::kClose) break;
        sqe = io_uring_get_sqe(ring);
        if (request.step == ReadStep::kRead) {
          io_uring_prep_read(sqe, chain.fd, request.buffer, request.count,
                             static_cast<uint64_t>(request.offset));
        } else {
          io_uring_prep_close(sqe, chain.fd);
        }
        io_uring_sqe_set_data64(sqe, i);
        io_uring_sqe_set_flags(sqe, IOSQE_IO_HARDLINK);
        ++submitted;
        ++i;
        if (request.step == ReadStep::kClose) break;
      }
      // The stretch ends here: the next one is not linked to it.
      if (sqe != nullptr) sqe->flags &= static_cast<uint8_t>(~IOSQE_IO_HARDLINK);
      chain.queuedEnd = i;
    }
    if (submitted == 0) break;
    SubmitAndReap(submitted, [&](uint64_t i, int result) { results[i - base] = result; });
    for (size_t c = 0; c < count; ++c) {
      Chain& chain = chains[c];
      if (chain.queuedEnd == chain.next) continue;
      bool closes = false;
      bool unfinished = false;
      for (size_t i = chain.next; i < chain.queuedEnd; ++i) {
        closes = closes || requests[i].step == ReadStep::kClose;
        unfinished = unfinished || results[i - base] == -EAGAIN;
      }
      // A file the caller keeps open may have been let go by the chain: its reads that were
      // refused so are answered as failed.
      if (chain.opens && unfinished) {
        if (!closes) close(chain.fd);
        chain.plain = true;
        plain(chain.begin, chain.end);
        continue;
      }
      for (size_t i = chain.next; i < chain.queuedEnd; ++i) {
        const int result = results[i - base];
        if (result < 0) {
          answers[i].error = static_cast<uint32_t>(-result);
        } else if (requests[i].step == ReadStep::kRead) {
          answers[i].count = result;
        }
      }
      chain.closed = chain.closed || closes;
      chain.next = chain.queuedEnd;
    }
  }
  for (size_t c = 0; c < count; ++c) {
    const Chain& chain = chains[c];
    if (chain.broken || chain.plain || chain.direct) continue;
    if (!chain.closed && chain.opens) answers[chain.begin].file = chain.fd;
  }
}

void ReadRing::SubmitAndReap(size_t expected, const std::function<void(uint64_t, int)>& done) {
  struct io_uring* ring = ring_.get();
  size_t reaped = 0;
  while (reaped < expected) {
    // Waits for them all in one call: the kernel makes the steps each completion lets go on
    // while it waits.
    int submittedNow = io_uring_submit_and_wait(ring, static_cast<unsigned>(expected - reaped));
    if (submittedNow < 0 && submittedNow != -EINTR && submittedNow != -EAGAIN &&
        submittedNow != -EBUSY) {
      // The ring failed as a whole: what it did not answer failed with it.
      break;
    }
    struct io_uring_cqe* cqe = nullptr;
    unsigned head = 0;
    unsigned seen = 0;
    io_uring_for_each_cqe(ring, head, cqe) {
      done(io_uring_cqe_get_data64(cqe), cqe->res);
      ++seen;
    }
    io_uring_cq_advance(ring, seen);
    reaped += seen;
  }
}

}  // namespace ostrabel
