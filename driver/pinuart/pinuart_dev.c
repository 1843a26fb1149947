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

/*
 * Takes up to max bytes into dst without removing them from the ring. The
 * first call of a read also completes a byte whose stop bit is over.
 */
static int gpio_uart_peek(struct gpio_uart_dev *dev, u8 *dst, int max,
			  bool finish)
{
	unsigned long flags;
	u8 byte;
	int count;

	spin_lock_irqsave(&dev->lock, flags);
	if (finish && uart_finish_byte(&dev->uart, ktime_get_ns(), &byte))
		ring_buffer_write_byte(&dev->ring, byte); /* full: dropped */
	count = ring_buffer_peek(&dev->ring, dst, max);
	spin_unlock_irqrestore(&dev->lock, flags);
	return count;
}

static void gpio_uart_consume(struct gpio_uart_dev *dev, int count)
{
	unsigned long flags;

	spin_lock_irqsave(&dev->lock, flags);
	ring_buffer_consume(&dev->ring, count);
	spin_unlock_irqrestore(&dev->lock, flags);
}

static ssize_t gpio_uart_read(struct file *file, char __user *buf,
			      size_t count, loff_t *ppos)
{
	struct gpio_uart_dev *dev = file_uart_dev(file);
	u8 chunk[READ_CHUNK];
	size_t copied = 0;
	bool faulted = false;

	if (mutex_lock_interruptible(&dev->read_mutex))
		return -ERESTARTSYS;
	while (copied < count) {
		int want = min_t(size_t, count - copied, sizeof(chunk));
		int got = gpio_uart_peek(dev, chunk, want, copied == 0);
		int done;

		if (got == 0)
			break;
		done = got - (int)copy_to_user(buf + copied, chunk, got);
		gpio_uart_consume(dev, done);
		copied += done;
		if (done < got) {
			faulted = true;
			break;
		}
	}
	mutex_unlock(&dev->read_mutex);
	if (copied == 0 && faulted)
		return -EFAULT;
	return copied;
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
