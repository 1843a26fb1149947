/*
 * Character device "gpio_uart%d": a non-blocking, receive-only serial port
 * whose only control is the baud rate through the termios requests.
 */
#include <linux/bug.h>
#include <linux/fs.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/termios.h>
#include <linux/uaccess.h>

#include "pinuart.h"

/* Bytes handed from the ring to user space per step, on the stack. */
#define READ_CHUNK 64

static struct gpio_uart_dev *file_uart_dev(struct file *file)
{
	return container_of(file_inode(file)->i_cdev, struct gpio_uart_dev, cdev);
}

/* A byte whose stop bit is over has no edge to end it; a read does. */
static void gpio_uart_finish_byte(struct gpio_uart_dev *dev)
{
	unsigned long flags;
	u8 byte;

	spin_lock_irqsave(&dev->lock, flags);
	if (uart_finish_byte(&dev->uart, ktime_get_ns(), &byte))
		ring_buffer_write_byte(&dev->ring, byte); /* full: dropped */
	spin_unlock_irqrestore(&dev->lock, flags);
}

/*
 * Copies up to count bytes from the ring to user space. A byte leaves the
 * ring only once it has reached the user, so a faulting buffer loses
 * nothing; the lock is not held across the copy, which may sleep.
 * Returns the bytes copied, or -EFAULT when a fault left it at none.
 */
static ssize_t ring_buffer_copy_to_user(struct gpio_uart_dev *dev,
					char __user *buf, size_t count)
{
	u8 chunk[READ_CHUNK];
	unsigned long flags;
	size_t copied = 0;

	while (copied < count) {
		int want = min_t(size_t, count - copied, sizeof(chunk));
		int got;
		int done;

		spin_lock_irqsave(&dev->lock, flags);
		got = ring_buffer_peek(&dev->ring, chunk, want);
		spin_unlock_irqrestore(&dev->lock, flags);
		if (got == 0)
			break;

		done = got - (int)copy_to_user(buf + copied, chunk, got);
		spin_lock_irqsave(&dev->lock, flags);
		ring_buffer_consume(&dev->ring, done);
		spin_unlock_irqrestore(&dev->lock, flags);
		copied += done;
		if (done < got)
			return copied ? copied : -EFAULT;
	}
	return copied;
}

/* Never blocks: 0 when nothing has arrived. */
static ssize_t gpio_uart_read(struct file *file, char __user *buf,
			      size_t count, loff_t *ppos)
{
	struct gpio_uart_dev *dev = file_uart_dev(file);
	ssize_t ret;

	if (mutex_lock_interruptible(&dev->read_mutex))
		return -ERESTARTSYS;
	gpio_uart_finish_byte(dev);
	ret = ring_buffer_copy_to_user(dev, buf, count);
	mutex_unlock(&dev->read_mutex);
	return ret;
}

static long gpio_uart_get_termios(struct gpio_uart_dev *dev,
				  struct termios __user *arg)
{
	struct termios tio;
	unsigned long flags;
	u32 rate;

	spin_lock_irqsave(&dev->lock, flags);
	rate = dev->uart.baud_rate;
	spin_unlock_irqrestore(&dev->lock, flags);

	memset(&tio, 0, sizeof(tio));
	tio.c_iflag = IGNBRK | IGNPAR;
	tio.c_cflag = uart_speed_code(rate) | CS8 | CREAD | CLOCAL;
	if (copy_to_user(arg, &tio, sizeof(tio)))
		return -EFAULT;
	return 0;
}

static long gpio_uart_set_termios(struct gpio_uart_dev *dev,
				  const struct termios __user *arg)
{
	struct termios tio;
	unsigned long flags;
	int rate;

	if (copy_from_user(&tio, arg, sizeof(tio)))
		return -EFAULT;
	/* The ring keeps its bytes; only the receiver starts over. */
	spin_lock_irqsave(&dev->lock, flags);
	rate = uart_set_speed(&dev->uart, tio.c_cflag);
	spin_unlock_irqrestore(&dev->lock, flags);
	if (rate < 0)
		return -EINVAL;
	pr_info("gpio_uart: Setting baud rate for gpio_uart%d to %d\n",
		dev->index, rate);
	return 0;
}

static long gpio_uart_ioctl(struct file *file, unsigned int cmd,
			    unsigned long arg)
{
	struct gpio_uart_dev *dev = file_uart_dev(file);

	/* The termios record user space exchanges with these requests. */
	BUILD_BUG_ON(sizeof(struct termios) != 36);
	BUILD_BUG_ON(CBAUD != UART_SPEED_CODE_MASK || BOTHER != UART_SPEED_BOTHER);

	switch (cmd) {
	case TCGETS:
		return gpio_uart_get_termios(dev, (struct termios __user *)arg);
	case TCSETS:
	case TCSETSW:
		return gpio_uart_set_termios(dev, (const struct termios __user *)arg);
	default:
		return -ENOTTY;
	}
}

static const struct file_operations gpio_uart_fops = {
	.owner = THIS_MODULE,
	.read = gpio_uart_read,
	.unlocked_ioctl = gpio_uart_ioctl,
};

int create_uart_dev(struct gpio_uart_dev *dev, int index, int pin,
		    struct class *class, dev_t devt)
{
	dev_t devno = MKDEV(MAJOR(devt), MINOR(devt) + index);
	struct device *node;
	int ret;

	dev->index = index;
	dev->pin = pin;
	dev->irq = -1;
	spin_lock_init(&dev->lock);
	mutex_init(&dev->read_mutex);

	node = device_create(class, NULL, devno, NULL, "gpio_uart%d", index);
	if (IS_ERR(node)) {
		pr_err("gpio_uart: Failed to create device gpio_uart%d with error %ld\n",
		       index, PTR_ERR(node));
		return PTR_ERR(node);
	}
	ring_buffer_init(&dev->ring);
	uart_init(&dev->uart, GPIO_UART_INITIAL_BAUD);

	cdev_init(&dev->cdev, &gpio_uart_fops);
	dev->cdev.owner = THIS_MODULE;
	ret = cdev_add(&dev->cdev, devno, 1);
	if (ret) {
		pr_err("gpio_uart: Failed to add device gpio_uart%d\n", index);
		device_destroy(class, devno);
		return ret;
	}
	pr_info("gpio_uart: Created device gpio_uart%d pin:%d\n", index, pin);
	return 0;
}

void destroy_uart_dev(struct gpio_uart_dev *dev, struct class *class,
		      dev_t devt)
{
	cdev_del(&dev->cdev);
	device_destroy(class, MKDEV(MAJOR(devt), MINOR(devt) + dev->index));
	pr_info("gpio_uart: Removed device gpio_uart%d\n", dev->index);
}
