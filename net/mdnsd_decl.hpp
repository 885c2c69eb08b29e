#pragma once
// Declarations of the libmdnsd 0.12 calls we make. Debian's libmdnsd-dev headers include a
// "config.h" that the package does not ship, so they cannot be included as they are; these
// mirror them (types and layout of 1035.h and mdnsd.h) for just what the daemon uses.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/time.h>
#endif

extern "C" {

#define CV_MDNS_MAX_PACKET_LEN 65535
#define CV_MDNS_MAX_NUM_LABELS 512
#define CV_QCLASS_IN 1
#define CV_QTYPE_A 1
#define CV_QTYPE_PTR 12
#define CV_QTYPE_TXT 16
#define CV_QTYPE_AAAA 28
#define CV_QTYPE_SRV 33

struct question {
  char* name;
  unsigned short int type, klass;
};

struct resource {
  char* name;
  unsigned short int type, klass;
  unsigned long int ttl;
  unsigned short int rdlength;
  unsigned char* rdata;
  union {
    struct {
      struct in_addr ip;
      char* name;
    } a;
    struct {
      struct in6_addr ip6;
      char* name;
    } aaaa;
    struct {
      char* name;
    } ns;
    struct {
      char* name;
    } cname;
    struct {
      char* name;
    } ptr;
    struct {
      unsigned short int priority, weight, port;
      char* name;
    } srv;
  } known;
};

struct message {
  unsigned short int id;
  struct {
    unsigned short qr : 1, opcode : 4, aa : 1, tc : 1, rd : 1, ra : 1, z : 3, rcode : 4;
  } header;
  unsigned short int qdcount, ancount, nscount, arcount;
  struct question* qd;
  struct resource *an, *ns, *ar;
  unsigned char* _buf;
  char* _labels[CV_MDNS_MAX_NUM_LABELS];
  int _len, _label;
  unsigned char _packet[CV_MDNS_MAX_PACKET_LEN];
};

typedef struct mdns_daemon mdns_daemon_t;
typedef struct mdns_record mdns_record_t;

int message_parse(struct message* m, unsigned char* packet);
unsigned char* message_packet(struct message* m);
int message_packet_len(struct message* m);

int mdnsd_log_level(char* level);
mdns_daemon_t* mdnsd_new(int klass, int frame);
void mdnsd_shutdown(mdns_daemon_t* d);
void mdnsd_free(mdns_daemon_t* d);
int mdnsd_in(mdns_daemon_t* d, struct message* m, struct in_addr ip, unsigned short port);
int mdnsd_out(mdns_daemon_t* d, struct message* m, struct in_addr* ip, unsigned short* port);
mdns_record_t* mdnsd_unique(mdns_daemon_t* d, const char* host, unsigned short type, unsigned long ttl,
                            void (*conflict)(char* host, int type, void* arg), void* arg);
mdns_record_t* mdnsd_shared(mdns_daemon_t* d, const char* host, unsigned short type, unsigned long ttl);
void mdnsd_done(mdns_daemon_t* d, mdns_record_t* r);
void mdnsd_set_raw(mdns_daemon_t* d, mdns_record_t* r, const char* data, unsigned short len);
void mdnsd_set_host(mdns_daemon_t* d, mdns_record_t* r, const char* name);
void mdnsd_set_ip(mdns_daemon_t* d, mdns_record_t* r, struct in_addr ip);
void mdnsd_set_ipv6(mdns_daemon_t* d, mdns_record_t* r, struct in6_addr ip6);
void mdnsd_set_srv(mdns_daemon_t* d, mdns_record_t* r, unsigned short priority, unsigned short weight,
                   unsigned short port, char* name);
}
