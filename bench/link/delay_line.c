/* A fixed propagation delay for the packets of one netfilter queue.
 *
 * The kernel here has no netem, so the benchmark's link is built from two
 * parts: tbf on lo gives the rate, and this program the delay. iptables sends
 * every packet arriving on lo to an NFQUEUE; we note when each one came in and
 * hand it back to the kernel `delay` milliseconds later. Packets keep their
 * order (the delay is the same for all), so one batch verdict releases every
 * packet up to the newest one that is due.
 *
 * The queue sits on the receive side (PREROUTING) on purpose: a packet held on
 * the sending side would still count against its socket's TCP small-queue
 * budget, and the sender would stall long before the rate is reached.
 *
 * Only packet metadata is copied to us, and large (GSO) packets come whole.
 *
 * usage: delay_line QUEUE DELAY_MS [READY_FILE]
 * READY_FILE is created once the queue is bound, so the caller can add the
 * iptables rule without ever dropping a packet. SIGTERM/SIGINT end it.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stopping = 0;
static void on_signal(int sig) {
    (void)sig;
    stopping = 1;
}

static uint64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

struct held {
    uint32_t id;
    uint64_t due;
};

/* A growable ring of held packets, oldest first. */
static struct held* ring;
static size_t ring_cap = 1 << 16, ring_head, ring_len;

static void ring_push(uint32_t id, uint64_t due) {
    if (ring_len == ring_cap) {
        struct held* bigger = malloc(2 * ring_cap * sizeof *bigger);
        if (!bigger) {
            perror("malloc");
            exit(1);
        }
        for (size_t i = 0; i < ring_len; i++) bigger[i] = ring[(ring_head + i) % ring_cap];
        free(ring);
        ring = bigger;
        ring_cap *= 2;
        ring_head = 0;
    }
    ring[(ring_head + ring_len) % ring_cap] = (struct held){id, due};
    ring_len++;
}

static int nl_fd;
static uint16_t queue_num;
static uint32_t seq;

/* Appends one attribute to the message at buf; returns the new length. */
static size_t put_attr(char* buf, size_t len, uint16_t type, const void* data, size_t size) {
    struct nlattr* attr = (struct nlattr*)(buf + NLMSG_ALIGN(len));
    attr->nla_type = type;
    attr->nla_len = (uint16_t)(NLA_HDRLEN + size);
    memcpy((char*)attr + NLA_HDRLEN, data, size);
    return NLMSG_ALIGN(len) + NLA_ALIGN(attr->nla_len);
}

static size_t start_msg(char* buf, uint16_t type, uint16_t flags) {
    struct nlmsghdr* nlh = (struct nlmsghdr*)buf;
    memset(buf, 0, NLMSG_HDRLEN + sizeof(struct nfgenmsg));
    nlh->nlmsg_type = (uint16_t)((NFNL_SUBSYS_QUEUE << 8) | type);
    nlh->nlmsg_flags = (uint16_t)(NLM_F_REQUEST | flags);
    nlh->nlmsg_seq = ++seq;
    struct nfgenmsg* nfg = (struct nfgenmsg*)NLMSG_DATA(nlh);
    nfg->nfgen_family = AF_UNSPEC;
    nfg->version = NFNETLINK_V0;
    nfg->res_id = htons(queue_num);
    return NLMSG_HDRLEN + sizeof(struct nfgenmsg);
}

static void send_msg(char* buf, size_t len) {
    ((struct nlmsghdr*)buf)->nlmsg_len = (uint32_t)len;
    struct sockaddr_nl to = {.nl_family = AF_NETLINK};
    while (sendto(nl_fd, buf, len, 0, (struct sockaddr*)&to, sizeof to) < 0) {
        if (errno == EINTR) continue;
        perror("delay_line: sendto");
        exit(1);
    }
}

/* Sends a configuration message and waits for its acknowledgement. */
static void configure(char* buf, size_t len) {
    send_msg(buf, len);
    char reply[8192];
    for (;;) {
        ssize_t n = recv(nl_fd, reply, sizeof reply, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            perror("delay_line: recv ack");
            exit(1);
        }
        for (struct nlmsghdr* h = (struct nlmsghdr*)reply; NLMSG_OK(h, (size_t)n); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_seq == seq) {
                int err = ((struct nlmsgerr*)NLMSG_DATA(h))->error;
                if (err != 0) {
                    fprintf(stderr, "delay_line: queue configuration refused: %s\n", strerror(-err));
                    exit(1);
                }
                return;
            }
        }
    }
}

static void verdict_up_to(uint32_t id) {
    char buf[256];
    size_t len = start_msg(buf, NFQNL_MSG_VERDICT_BATCH, 0);
    struct nfqnl_msg_verdict_hdr v = {.verdict = htonl(NF_ACCEPT), .id = htonl(id)};
    len = put_attr(buf, len, NFQA_VERDICT_HDR, &v, sizeof v);
    send_msg(buf, len);
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s QUEUE DELAY_MS [READY_FILE]\n", argv[0]);
        return 2;
    }
    queue_num = (uint16_t)atoi(argv[1]);
    const uint64_t delay = (uint64_t)(atof(argv[2]) * 1e6);
    ring = malloc(ring_cap * sizeof *ring);

    nl_fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_NETFILTER);
    if (nl_fd < 0) {
        perror("delay_line: socket");
        return 1;
    }
    int rcvbuf = 64 << 20;
    if (setsockopt(nl_fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) < 0)
        setsockopt(nl_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    /* Lost notifications (ENOBUFS) are harmless: the next batch verdict
     * releases those packets too. */
    int one = 1;
    setsockopt(nl_fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);
    struct sockaddr_nl local = {.nl_family = AF_NETLINK};
    if (bind(nl_fd, (struct sockaddr*)&local, sizeof local) < 0) {
        perror("delay_line: bind");
        return 1;
    }

    char buf[512];
    size_t len = start_msg(buf, NFQNL_MSG_CONFIG, NLM_F_ACK);
    struct nfqnl_msg_config_cmd cmd = {.command = NFQNL_CFG_CMD_BIND, .pf = htons(AF_INET)};
    len = put_attr(buf, len, NFQA_CFG_CMD, &cmd, sizeof cmd);
    configure(buf, len);

    len = start_msg(buf, NFQNL_MSG_CONFIG, NLM_F_ACK);
    struct nfqnl_msg_config_params params = {.copy_range = htonl(0), .copy_mode = NFQNL_COPY_META};
    len = put_attr(buf, len, NFQA_CFG_PARAMS, &params, sizeof params);
    uint32_t maxlen = htonl(1 << 20);
    len = put_attr(buf, len, NFQA_CFG_QUEUE_MAXLEN, &maxlen, sizeof maxlen);
    uint32_t flags = htonl(NFQA_CFG_F_GSO);
    len = put_attr(buf, len, NFQA_CFG_FLAGS, &flags, sizeof flags);
    len = put_attr(buf, len, NFQA_CFG_MASK, &flags, sizeof flags);
    configure(buf, len);

    struct sigaction sa = {.sa_handler = on_signal};
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    /* A benchmark that dies without closing its link must not leave the
     * delay line holding its namespace's packets for ever. */
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1) stopping = 1;
    if (argc > 3) {
        int fd = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) close(fd);
    }

    static char rx[1 << 20];
    unsigned long long packets = 0;
    while (!stopping) {
        struct timespec timeout, *tp = NULL;
        if (ring_len) {
            uint64_t now = now_ns(), due = ring[ring_head].due;
            uint64_t wait = due > now ? due - now : 0;
            timeout.tv_sec = (time_t)(wait / 1000000000ull);
            timeout.tv_nsec = (long)(wait % 1000000000ull);
            tp = &timeout;
        }
        struct pollfd pfd = {.fd = nl_fd, .events = POLLIN};
        int ready = ppoll(&pfd, 1, tp, NULL);
        if (ready < 0 && errno != EINTR) {
            perror("delay_line: ppoll");
            return 1;
        }
        if (ready > 0) {
            for (;;) {
                ssize_t n = recv(nl_fd, rx, sizeof rx, MSG_DONTWAIT);
                if (n < 0) {
                    if (errno == EAGAIN || errno == EINTR || errno == ENOBUFS) break;
                    perror("delay_line: recv");
                    return 1;
                }
                const uint64_t arrived = now_ns();
                for (struct nlmsghdr* h = (struct nlmsghdr*)rx; NLMSG_OK(h, (size_t)n); h = NLMSG_NEXT(h, n)) {
                    if ((h->nlmsg_type & 0xff) != NFQNL_MSG_PACKET) continue;
                    char* attrs = (char*)NLMSG_DATA(h) + NLMSG_ALIGN(sizeof(struct nfgenmsg));
                    int left = (int)h->nlmsg_len - (int)(attrs - (char*)h);
                    for (struct nlattr* a = (struct nlattr*)attrs; left >= NLA_HDRLEN && a->nla_len >= NLA_HDRLEN &&
                                                                   a->nla_len <= left;
                         left -= NLA_ALIGN(a->nla_len), a = (struct nlattr*)((char*)a + NLA_ALIGN(a->nla_len))) {
                        if ((a->nla_type & NLA_TYPE_MASK) == NFQA_PACKET_HDR) {
                            struct nfqnl_msg_packet_hdr* ph = (struct nfqnl_msg_packet_hdr*)((char*)a + NLA_HDRLEN);
                            ring_push(ntohl(ph->packet_id), arrived + delay);
                            packets++;
                            break;
                        }
                    }
                }
            }
        }
        const uint64_t now = now_ns();
        int release = 0;
        uint32_t last = 0;
        while (ring_len && ring[ring_head].due <= now) {
            last = ring[ring_head].id;
            release = 1;
            ring_head = (ring_head + 1) % ring_cap;
            ring_len--;
        }
        if (release) verdict_up_to(last);
    }
    /* Whatever is still held goes out now rather than being dropped. */
    if (ring_len) verdict_up_to(ring[(ring_head + ring_len - 1) % ring_cap].id);
    fprintf(stderr, "delay_line: %llu packets delayed\n", packets);
    return 0;
}
