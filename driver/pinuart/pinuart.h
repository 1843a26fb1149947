/*
 * GPIO serial driver: the device record shared by the module's files.
 */
#ifndef PINUART_H
#define PINUART_H

#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/interrupt.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>
#include <linux/types.h>

#include "pinuart_rx.h"

#define GPIO_UART_INITIAL_BAUD 2400

struct gpio_uart_dev {
	int index;
	int pin;
	int irq;
	struct cdev cdev;
	/*
	 * The edge interrupt, read and ioctl all work on the receiver and
	 * the ring; the interrupt may run on another CPU meanwhile.
	 */
	spinlock_t lock;
	/* One reader at a time, so bytes left after a failed copy stay put. */
	struct mutex read_mutex;
	struct ring_buffer ring;
	struct uart uart;
};

/* pinuart_dev.c: the character device "gpio_uart%d". */
int create_uart_dev(struct gpio_uart_dev *dev, int index, int pin,
		    struct class *class, dev_t devt);
void destroy_uart_dev(struct gpio_uart_dev *dev, struct class *class,
		      dev_t devt);

/* pinuart_isr.c: the edge interrupt. */
irqreturn_t gpio_keys_isr(int irq, void *cookie);
void gpio_uart_work_prepare(void);
void gpio_uart_work_cancel(void);

/* pinuart_gpio.c: interrupt number of a GPIO, negative errno on failure. */
int pinuart_gpio_to_irq(int pin);

#endif /* PINUART_H */
