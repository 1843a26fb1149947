/*
 * Receiver and byte ring of the GPIO serial line: rebuilds 8N1 bytes from
 * the times of the line's edges and keeps them until they are read.
 *
 * Nothing here touches the kernel: the caller passes the clock in and holds
 * whatever lock it needs, so the module and the host unit tests compile the
 * very same code. Plain C that also compiles as C++.
 */
#ifndef PINUART_RX_H
#define PINUART_RX_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stdint.h>
#endif

#define RING_BUFFER_SIZE 4096
#define UART_NSEC_PER_SEC 1000000000u

/* Speed codes of the termios c_cflag field (CBAUD | CBAUDEX). */
#define UART_SPEED_CODE_MASK 0x100fu
#define UART_SPEED_B0 0x0000u
#define UART_SPEED_BOTHER 0x1000u

/*
 * Empty when read == write, full when write + 1 == read (mod size): one slot
 * stays unused so the two cases differ, and 4095 bytes fit.
 */
struct ring_buffer {
	uint8_t buffer[RING_BUFFER_SIZE];
	int read;
	int write;
};

struct uart {
	int level;               /* last line level seen, 1 high, 0 low */
	int byte;                /* byte being assembled, bit 0 first */
	int next_bit;            /* next data bit to fill, 0..8; -1 idle */
	int64_t byte_start_time; /* ns, middle of the start bit */
	uint32_t baud_rate;
	uint64_t inv_time_per_bit; /* bits per ns, 32.32 fixed point */
	int64_t sample_offset;     /* ns, half a bit */
	int64_t byte_length;       /* ns, 9.5 bits: start middle to stop end */
};

static inline void ring_buffer_init(struct ring_buffer *ring)
{
	ring->read = 0;
	ring->write = 0;
}

static inline int ring_buffer_count(const struct ring_buffer *ring)
{
	return (ring->write - ring->read) & (RING_BUFFER_SIZE - 1);
}

/* Returns 0, or -1 when the ring is full and the byte is dropped. */
static inline int ring_buffer_write_byte(struct ring_buffer *ring, uint8_t byte)
{
	int next = (ring->write + 1) & (RING_BUFFER_SIZE - 1);

	if (next == ring->read)
		return -1;
	ring->buffer[ring->write] = byte;
	ring->write = next;
	return 0;
}

/*
 * Copies up to max unread bytes to dst without taking them out, so a reader
 * whose copy onwards fails can leave them for the next read.
 */
static inline int ring_buffer_peek(const struct ring_buffer *ring, uint8_t *dst,
				   int max)
{
	int count = ring_buffer_count(ring);
	int pos = ring->read;
	int i;

	if (count > max)
		count = max;
	for (i = 0; i < count; i++) {
		dst[i] = ring->buffer[pos];
		pos = (pos + 1) & (RING_BUFFER_SIZE - 1);
	}
	return count;
}

/* Takes count bytes out; never more than the ring holds. */
static inline void ring_buffer_consume(struct ring_buffer *ring, int count)
{
	int held = ring_buffer_count(ring);

	if (count > held)
		count = held;
	if (count > 0)
		ring->read = (ring->read + count) & (RING_BUFFER_SIZE - 1);
}

/*
 * n / d by shift and subtract: a 64-bit division would need a helper from
 * the kernel on 32-bit targets. Runs only when the rate changes.
 */
static inline uint64_t uart_div_u64_u32(uint64_t n, uint32_t d)
{
	uint64_t quotient = 0;
	uint64_t rest = 0;
	int bit;

	for (bit = 63; bit >= 0; bit--) {
		rest = (rest << 1) | ((n >> bit) & 1u);
		if (rest >= d) {
			rest -= d;
			quotient |= (uint64_t)1 << bit;
		}
	}
	return quotient;
}

/* Whole nanoseconds per bit, 0 for a rate of 0. */
static inline uint32_t uart_bit_time_ns(uint32_t baud_rate)
{
	return baud_rate ? UART_NSEC_PER_SEC / baud_rate : 0;
}

/*
 * Sets the rate and makes the receiver idle with the line taken as high.
 * Returns 0, or -1 for a rate it cannot time (0, or under a nanosecond per
 * bit); the receiver is then left as it was.
 */
static inline int uart_init(struct uart *u, uint32_t baud_rate)
{
	uint32_t bit_time = uart_bit_time_ns(baud_rate);

	if (bit_time == 0)
		return -1;
	u->level = 1;
	u->byte = 0;
	u->next_bit = -1;
	u->byte_start_time = 0;
	u->baud_rate = baud_rate;
	u->inv_time_per_bit =
		uart_div_u64_u32((uint64_t)baud_rate << 32, UART_NSEC_PER_SEC);
	u->sample_offset = bit_time / 2;
	u->byte_length = 9 * (int64_t)bit_time + bit_time / 2;
	return 0;
}

/*
 * The termios speed table: entry i has code i for i < 16 and BOTHER + (i - 15)
 * above; entry 0 is B0.
 */
#define UART_SPEED_ENTRIES 31

static inline uint32_t uart_speed_entry_rate(int i)
{
	static const uint32_t rates[UART_SPEED_ENTRIES] = {
		0, 50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400,
		4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800,
		500000, 576000, 921600, 1000000, 1152000, 1500000, 2000000,
		2500000, 3000000, 3500000, 4000000,
	};

	return rates[i];
}

/* Termios speed code of a rate; BOTHER for a rate outside the table. */
static inline uint32_t uart_speed_code(uint32_t baud_rate)
{
	int i;

	for (i = 1; i < UART_SPEED_ENTRIES; i++) {
		if (uart_speed_entry_rate(i) == baud_rate)
			return i < 16 ? (uint32_t)i : UART_SPEED_BOTHER + (uint32_t)(i - 15);
	}
	return UART_SPEED_BOTHER;
}

/* Rate of a termios speed code; 0 when it names none (B0, BOTHER). */
static inline uint32_t uart_speed_rate(uint32_t speed_code)
{
	uint32_t code = speed_code & UART_SPEED_CODE_MASK;

	if (code & UART_SPEED_BOTHER) {
		code &= ~UART_SPEED_BOTHER;
		return code ? uart_speed_entry_rate(15 + (int)code) : 0;
	}
	return uart_speed_entry_rate((int)code);
}

/*
 * Takes the rate from a termios c_cflag. Returns the rate, or -1 when the
 * speed code names no rate: the receiver is then left as it was, as there is
 * no bit time to divide by.
 */
static inline int uart_set_speed(struct uart *u, uint32_t cflag)
{
	uint32_t rate = uart_speed_rate(cflag);

	if (rate == 0 || uart_init(u, rate) != 0)
		return -1;
	return (int)rate;
}

static inline void uart_start_byte(struct uart *u, int64_t now)
{
	u->next_bit = 0;
	u->byte = 0;
	u->byte_start_time = now + u->sample_offset;
}

/* Data bits from next_bit up to (not including) end all take level. */
static inline void uart_fill_bits(struct uart *u, int end, int level)
{
	for (; u->next_bit < end; u->next_bit++) {
		if (level)
			u->byte |= 1 << u->next_bit;
	}
}

/*
 * Whole bit times from the middle of the start bit to now; -1 before it.
 * Past the stop bit the exact count no longer matters, and capping the time
 * keeps the product from overflowing after a long silence.
 */
static inline int uart_bits_since_start(const struct uart *u, int64_t now)
{
	int64_t elapsed = now - u->byte_start_time;

	if (elapsed < 0)
		return -1;
	if (elapsed > 2 * u->byte_length)
		elapsed = 2 * u->byte_length;
	return (int)(((uint64_t)elapsed * u->inv_time_per_bit) >> 32);
}

/*
 * One edge: the line is now at level (1 high, 0 low) at time now (ns,
 * monotonic). Returns 1 with *out set when the edge completes a byte.
 */
static inline int uart_update_state(struct uart *u, int level, int64_t now,
				    uint8_t *out)
{
	int n;
	int complete = 0;

	level = level ? 1 : 0;
	if (u->next_bit < 0) {
		if (level)
			return 0;
		uart_start_byte(u, now);
		u->level = 0;
		return 0;
	}

	n = uart_bits_since_start(u, now);
	if (n < 0) {
		/* back high before the middle of the start bit: noise */
		if (level)
			u->next_bit = -1;
	} else if (n < 8) {
		uart_fill_bits(u, n, u->level);
		if (level)
			u->byte |= 1 << n;
		else
			u->byte &= ~(1 << n);
		u->next_bit = n + 1;
	} else if (level || u->level) {
		uart_fill_bits(u, 8, u->level);
		*out = (uint8_t)u->byte;
		complete = 1;
		if (level || n == 8)
			u->next_bit = -1;
		else
			uart_start_byte(u, now); /* stop bit over: next start */
	} else {
		u->next_bit = -1; /* low through the stop bit: no byte */
	}
	u->level = level;
	return complete;
}

/*
 * A byte that ends in 1 bits has no edge after its last 0: once its stop bit
 * is over (now, ns) and the line is high, the rest are 1s. Returns 1 with
 * *out set when a byte is delivered.
 */
static inline int uart_finish_byte(struct uart *u, int64_t now, uint8_t *out)
{
	if (u->next_bit < 0)
		return 0;
	if (now < u->byte_start_time + u->byte_length)
		return 0;
	if (!u->level) {
		u->next_bit = -1;
		return 0;
	}
	uart_fill_bits(u, 8, 1);
	u->next_bit = -1;
	*out = (uint8_t)u->byte;
	return 1;
}

#endif /* PINUART_RX_H */
