/*
 * GPIO serial driver: receives a serial line (8N1) on a GPIO whose every
 * edge raises an interrupt, and offers the bytes on the character device
 * gpio_uart0. Module start and exit.
 */
#include <linux/device.h>
#include <linux/fs.h>
#include <linux/gpio.h>
#include <linux/interrupt.h>
#include <linux/module.h>
#include <linux/version.h>

#include "pinuart.h"

/* The 0444 mode makes the pin readable in sysfs, but it cannot be changed while the module is
   loaded. */
static int pin = 45;
module_param(pin, int, 0444);
MODULE_PARM_DESC(pin, "GPIO number of the serial receive line (default 45)");

static dev_t gpio_uart_devt;
static struct class *gpio_uart_class;
static struct gpio_uart_dev gpio_uart_dev0;

/* From kernel 6.4 on, class_create takes no module owner. */
static struct class *gpio_uart_class_create(const char *name)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 4, 0)
	return class_create(name);
#else
	return class_create(THIS_MODULE, name);
#endif
}

/* The interrupt is claimed last, so the first edge finds the lock, ring and receiver already set
   up by create_uart_dev. Each failure jumps to a label that undoes the earlier steps in reverse
   order. */
static int __init gpio_uart_init(void)
{
	struct gpio_uart_dev *dev = &gpio_uart_dev0;
	int irq;
	int ret;

	pr_info("gpio_uart: Loading gpio-uart module.\n");
	if (alloc_chrdev_region(&gpio_uart_devt, 0, 1, "gpio_uart") < 0) {
		pr_err("gpio_uart: Failed to allocate devices\n");
		return -1;
	}
	gpio_uart_class = gpio_uart_class_create("gpio_uart");
	if (IS_ERR(gpio_uart_class)) {
		pr_err("gpio_uart: Failed to create class %s\n", "gpio_uart");
		ret = -EINVAL;
		goto err_region;
	}
	/* Without its device node the module has nothing to offer. */
	ret = create_uart_dev(dev, 0, pin, gpio_uart_class, gpio_uart_devt);
	if (ret)
		goto err_class;

	ret = gpio_request(pin, "pinuart");
	if (ret) {
		pr_err("failed to request GPIO %d, error %d\n", pin, ret);
		goto err_dev;
	}
	ret = gpio_direction_input(pin);
	if (ret) {
		pr_err("failed to configure direction for GPIO %d, error %d\n",
		       pin, ret);
		goto err_gpio;
	}
	irq = pinuart_gpio_to_irq(pin);
	if (irq < 0) {
		pr_err("Unable to get irq number for GPIO %d, error %d\n", pin,
		       irq);
		ret = irq;
		goto err_gpio;
	}
	dev->irq = irq;

	/* The work item must be ready before request_irq, because the handler schedules it on every
	   edge. */
	gpio_uart_work_prepare();
	/* The idle line is high, so the first edge expected is the falling edge of a start bit. From
	   then on the handler switches the trigger on each edge. The handler gets dev as its cookie,
	   and free_irq must be given the same pointer. */
	ret = request_irq(irq, gpio_keys_isr,
			  IRQF_ONESHOT | IRQF_TRIGGER_FALLING, "pinuart", dev);
	if (ret) {
		pr_err("Unable to claim irq %d; error %d\n", irq, ret);
		goto err_gpio;
	}
	pr_debug("request_irq %d success\n", irq);
	return 0;

	/* Each step undone, so the next load starts from nothing. */
err_gpio:
	gpio_free(pin);
err_dev:
	destroy_uart_dev(dev, gpio_uart_class, gpio_uart_devt);
err_class:
	class_destroy(gpio_uart_class);
err_region:
	unregister_chrdev_region(gpio_uart_devt, 1);
	return ret;
}

/* The interrupt is freed first so no new edge schedules work, and only then is the pending work
   cancelled and the device removed. */
static void __exit gpio_uart_exit(void)
{
	struct gpio_uart_dev *dev = &gpio_uart_dev0;

	pr_debug("free_irq %d\n", dev->irq);
	free_irq(dev->irq, dev);
	gpio_free(pin);
	gpio_uart_work_cancel();
	pr_info("gpio_uart: Unloading gpio-uart module.\n");
	destroy_uart_dev(dev, gpio_uart_class, gpio_uart_devt);
	class_destroy(gpio_uart_class);
	unregister_chrdev_region(gpio_uart_devt, 1);
}

module_init(gpio_uart_init);
module_exit(gpio_uart_exit);

MODULE_LICENSE("GPL v2");
MODULE_DESCRIPTION("Interrupted GPIO driver");
