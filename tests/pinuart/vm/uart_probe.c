/*
 * Runs inside the test virtual machine: drives the simulated GPIO line as a
 * serial transmitter would and checks what /dev/gpio_uart0 reads back and
 * how its termios requests answer. Prints "PROBE PASSED" when all held.
 *   uart_probe <gpio_uart node> <line_sim node>
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

/* The kernel's termios record (not the C library's, which is larger). */
struct kernel_termios {
	uint32_t c_iflag;
	uint32_t c_oflag;
	uint32_t c_cflag;
	uint32_t c_lflag;
	uint8_t c_line;
	uint8_t c_cc[19];
};

#define REQ_TCGETS 0x5401
#define REQ_TCSETS 0x5402
#define REQ_TCSETSW 0x5403
#define REQ_TIOCMGET 0x5415
#define CFLAG_8N1_LOCAL 0x8b0 /* CS8 | CREAD | CLOCAL */
#define SPEED_B50 1
#define SPEED_B2400 11
#define SPEED_BOTHER 0x1000
#define BAUD 50
/* A frame sent by the clock of an emulated machine on a crowded host may
 * lose a bit to a stall of the machine, however the driver reads it: the
 * line gets several tries (about 3 s each) to carry it whole. */
#define ATTEMPTS 20

static int failures;
/* An address no page is mapped at; volatile so the compiler takes it as is. */
static volatile uintptr_t unmapped = 8;

static void check(int ok, const char *what)
{
	printf("probe: %s %s\n", ok ? "ok" : "FAIL", what);
	if (!ok)
		failures++;
}

static uint32_t get_cflag(int fd)
{
	struct kernel_termios t;

	memset(&t, 0xff, sizeof(t));
	if (ioctl(fd, REQ_TCGETS, &t) != 0)
		return 0;
	if (t.c_iflag != 5 || t.c_oflag != 0 || t.c_lflag != 0 || t.c_line != 0)
		return 0;
	return t.c_cflag;
}

static int set_speed(int fd, unsigned long request, uint32_t cflag)
{
	struct kernel_termios t;

	memset(&t, 0, sizeof(t));
	t.c_cflag = cflag;
	return ioctl(fd, request, &t) == 0 ? 0 : -errno;
}

static void sleep_until(const struct timespec *at)
{
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, at, NULL) == EINTR)
		;
}

static void advance(struct timespec *t, long ns)
{
	t->tv_nsec += ns;
	while (t->tv_nsec >= 1000000000L) {
		t->tv_nsec -= 1000000000L;
		t->tv_sec++;
	}
}

/* Sends 8N1 frames at BAUD, writing a level only when it changes. */
static void send_frames(int line, const uint8_t *bytes, size_t count)
{
	const long bit_ns = 1000000000L / BAUD;
	struct timespec t;
	int level = 1;
	size_t i;
	int b;

	clock_gettime(CLOCK_MONOTONIC, &t);
	advance(&t, 10 * bit_ns);
	for (i = 0; i < count; i++) {
		for (b = -1; b <= 8; b++) {
			int bit = b < 0 ? 0 : b == 8 ? 1 : (bytes[i] >> b) & 1;

			if (bit != level) {
				sleep_until(&t);
				if (write(line, bit ? "1" : "0", 1) != 1)
					perror("line_sim");
				level = bit;
			}
			advance(&t, bit_ns);
		}
	}
	/* Past the last stop bit, so the read completes a byte ending in 1s. */
	advance(&t, 2 * bit_ns);
	sleep_until(&t);
}

int main(int argc, char **argv)
{
	static const uint8_t sent[] = "Hello, door!\x00\xff\x55\xaa";
	const size_t sent_len = sizeof(sent) - 1;
	uint8_t got[64];
	ssize_t n = 0, m = 0;
	int fd, line, attempt, whole = 0, bad_buffer_refused = 0;

	if (argc != 3) {
		fprintf(stderr, "usage: uart_probe <gpio_uart node> <line_sim node>\n");
		return 2;
	}
	fd = open(argv[1], O_RDONLY);
	line = open(argv[2], O_WRONLY);
	if (fd < 0 || line < 0) {
		perror("open");
		printf("PROBE FAILED\n");
		return 1;
	}

	check(get_cflag(fd) == (CFLAG_8N1_LOCAL | SPEED_B2400), "TCGETS reports 2400 baud 8N1");
	check(set_speed(fd, REQ_TCSETS, CFLAG_8N1_LOCAL) == -EINVAL, "TCSETS B0 refused with EINVAL");
	check(set_speed(fd, REQ_TCSETS, CFLAG_8N1_LOCAL | SPEED_BOTHER) == -EINVAL,
	      "TCSETS BOTHER refused with EINVAL");
	check(get_cflag(fd) == (CFLAG_8N1_LOCAL | SPEED_B2400), "refused speeds change nothing");
	check(ioctl(fd, REQ_TIOCMGET, got) == -1 && errno == ENOTTY, "unknown ioctl gives ENOTTY");
	check(set_speed(fd, REQ_TCSETSW, CFLAG_8N1_LOCAL | SPEED_B2400) == 0, "TCSETSW accepted");
	check(set_speed(fd, REQ_TCSETS, CFLAG_8N1_LOCAL | SPEED_B50) == 0, "TCSETS B50 accepted");
	check(get_cflag(fd) == (CFLAG_8N1_LOCAL | SPEED_B50), "TCGETS reports 50 baud");
	check(read(fd, got, sizeof(got)) == 0, "read of an empty line gives 0");

	/*
	 * The frames are timed by the guest's clock: a host too busy to run the
	 * guest for half a bit time (10 ms at 50 baud) garbles a frame. The
	 * decoding itself is checked exactly by the host tests, so a garbled
	 * transfer is drained and sent again, up to six times.
	 */
	for (attempt = 1; attempt <= ATTEMPTS; attempt++) {
		send_frames(line, sent, sent_len);
		bad_buffer_refused = read(fd, (void *)unmapped, sizeof(got)) == -1 && errno == EFAULT;
		n = read(fd, got, 5);
		m = n == 5 ? read(fd, got + 5, sizeof(got) - 5) : 0;
		whole = n == 5 && m == (ssize_t)sent_len - 5 && memcmp(got, sent, sent_len) == 0;
		if (n >= 0 && m >= 0) {
			ssize_t i;

			printf("probe: attempt %d read", attempt);
			for (i = 0; i < n + m; i++)
				printf(" %02x", got[i]);
			printf("\n");
		}
		if (whole)
			break;
		while (read(fd, got, sizeof(got)) > 0)
			;
	}
	check(bad_buffer_refused, "read into a bad buffer gives EFAULT");
	check(whole, "bytes sent on the line read back whole, none lost to the bad buffer");
	check(read(fd, got, sizeof(got)) == 0, "nothing more to read");

	close(line);
	close(fd);
	printf(failures ? "PROBE FAILED\n" : "PROBE PASSED\n");
	return failures ? 1 : 0;
}
