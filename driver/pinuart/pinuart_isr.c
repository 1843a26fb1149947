/*
 * Edge interrupt of the receive pin: times each level change into the
 * receiver and stores completed bytes in the ring.
 */
#include <linux/gpio.h>
#include <linux/irq.h>
#include <linux/ktime.h>
#include <linux/workqueue.h>

#include "pinuart.h"

static struct work_struct gpioirq_work;

static void gpioirq_work_func(struct work_struct *work)
{
}

void gpio_uart_work_prepare(void)
{
	INIT_WORK(&gpioirq_work, gpioirq_work_func);
}

void gpio_uart_work_cancel(void)
{
	cancel_work_sync(&gpioirq_work);
}

irqreturn_t gpio_keys_isr(int irq, void *cookie)
{
	struct gpio_uart_dev *dev = cookie;
	int level;
	s64 now;
	u8 byte;
	int complete;

	disable_irq_nosync(irq);
	level = gpio_get_value(dev->pin) ? 1 : 0;
	now = ktime_get_ns();

	spin_lock(&dev->lock);
	complete = uart_update_state(&dev->uart, level, now, &byte);
	if (complete)
		ring_buffer_write_byte(&dev->ring, byte); /* full: dropped */
	spin_unlock(&dev->lock);

	/* Only the opposite edge can come next. */
	irq_set_irq_type(irq, level ? IRQ_TYPE_EDGE_FALLING : IRQ_TYPE_EDGE_RISING);
	enable_irq(irq);
	/* Local CPU: one that surely exists. */
	schedule_work(&gpioirq_work);
	return IRQ_HANDLED;
}
