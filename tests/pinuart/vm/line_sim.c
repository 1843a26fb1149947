/*
 * Test-only GPIO chip for running the pinuart module in a virtual machine:
 * one input line whose level a test program sets by writing '0' or '1' to
 * /dev/line_sim. A change that matches the edge the line's interrupt waits
 * for raises that interrupt in hard-interrupt context, as a GPIO controller
 * would.
 */
#include <linux/gpio/driver.h>
#include <linux/interrupt.h>
#include <linux/irq.h>
#include <linux/irq_work.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/uaccess.h>

/* The chip has one line, offset 0. line_irq_type holds the edges the consumer asked for; the
   irq_work moves raising the interrupt from the write path into hard-interrupt context. */
static struct gpio_chip line_chip;
static struct irq_work line_irq_work;
static int line_level = 1; /* an idle serial line is high */
static unsigned int line_irq_type = IRQ_TYPE_NONE;

static int line_get(struct gpio_chip *gc, unsigned int offset)
{
	/* The level is written from the write path and read by the GPIO consumer, hence READ_ONCE. */
	return READ_ONCE(line_level);
}

static int line_get_direction(struct gpio_chip *gc, unsigned int offset)
{
	return GPIO_LINE_DIRECTION_IN;
}

static int line_direction_input(struct gpio_chip *gc, unsigned int offset)
{
	return 0;
}

static void line_irq_mask(struct irq_data *d)
{
	/* With IRQCHIP_IMMUTABLE, masking and unmasking go through the gpiochip helpers. */
	gpiochip_disable_irq(&line_chip, irqd_to_hwirq(d));
}

static void line_irq_unmask(struct irq_data *d)
{
	gpiochip_enable_irq(&line_chip, irqd_to_hwirq(d));
}

static int line_irq_set_type(struct irq_data *d, unsigned int type)
{
	/* Only the sense bits are kept, because line_set compares them against the edge the level
	   change makes. */
	WRITE_ONCE(line_irq_type, type & IRQ_TYPE_SENSE_MASK);
	return 0;
}

static const struct irq_chip line_irq_chip = {
	.name = "line_sim",
	.irq_mask = line_irq_mask,
	.irq_unmask = line_irq_unmask,
	.irq_set_type = line_irq_set_type,
	.flags = IRQCHIP_IMMUTABLE,
	GPIOCHIP_IRQ_RESOURCE_HELPERS,
};

/* Runs in hard-interrupt context. */
static void line_irq_work_func(struct irq_work *work)
{
	/* Offset 0 is the only line; handle_simple_irq then runs the consumer's handler. */
	generic_handle_domain_irq(line_chip.irq.domain, 0);
}

static void line_set(int level)
{
	unsigned int type;

	/* A write that repeats the current level is not an edge, so it raises no interrupt. */
	if (level == READ_ONCE(line_level))
		return;
	WRITE_ONCE(line_level, level);
	type = READ_ONCE(line_irq_type);
	/* With both edges requested, every change queues the interrupt. With IRQ_TYPE_NONE, the
	   default, no change does. */
	if ((level && (type & IRQ_TYPE_EDGE_RISING)) ||
	    (!level && (type & IRQ_TYPE_EDGE_FALLING)))
		irq_work_queue(&line_irq_work);
}

static ssize_t line_write(struct file *file, const char __user *buf,
			  size_t count, loff_t *ppos)
{
	size_t i;
	char c;

	/* Characters other than '0' and '1', such as a newline, are skipped, and the whole count is
	   reported as written. A fault returns -EFAULT after the earlier characters have already been
	   applied. */
	for (i = 0; i < count; i++) {
		if (get_user(c, buf + i))
			return -EFAULT;
		if (c == '0' || c == '1')
			line_set(c - '0');
	}
	return count;
}

static const struct file_operations line_fops = {
	.owner = THIS_MODULE,
	.write = line_write,
};

static struct miscdevice line_misc = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "line_sim",
	.fops = &line_fops,
};

static int __init line_sim_init(void)
{
	struct gpio_irq_chip *girq = &line_chip.irq;
	int ret;

	init_irq_work(&line_irq_work, line_irq_work_func);
	line_chip.label = "line_sim";
	line_chip.owner = THIS_MODULE;
	/* A base of -1 lets gpiolib choose the line number. */
	line_chip.base = -1;
	line_chip.ngpio = 1;
	line_chip.get = line_get;
	line_chip.get_direction = line_get_direction;
	line_chip.direction_input = line_direction_input;
	gpio_irq_chip_set_chip(girq, &line_irq_chip);
	girq->handler = handle_simple_irq;
	girq->default_type = IRQ_TYPE_NONE;

	ret = gpiochip_add_data(&line_chip, NULL);
	if (ret)
		return ret;
	/* The device node is registered last, so no write can change the level before the chip and its
	   interrupt domain exist. If registration fails, the chip is removed again. */
	ret = misc_register(&line_misc);
	if (ret)
		gpiochip_remove(&line_chip);
	return ret;
}

static void __exit line_sim_exit(void)
{
	/* Writes are stopped first, then any queued interrupt is allowed to finish, and only then is
	   the chip and its domain removed. */
	misc_deregister(&line_misc);
	irq_work_sync(&line_irq_work);
	gpiochip_remove(&line_chip);
}

module_init(line_sim_init);
module_exit(line_sim_exit);

MODULE_LICENSE("GPL v2");
MODULE_DESCRIPTION("Simulated GPIO line for the pinuart tests");
