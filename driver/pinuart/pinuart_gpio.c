/*
 * Interrupt number of the receive pin. The SoC vendor's kernel maps its
 * GPIOs to interrupts in its own GPIO driver (build with
 * PINUART_SOC_GPIO=y); every other kernel does it through gpiolib.
 */
#include <linux/gpio.h>

#include "pinuart.h"

#ifdef PINUART_SOC_GPIO
int MDrv_GPIO_To_Irq(u8 gpio);

int pinuart_gpio_to_irq(int pin)
{
	if (pin < 0 || pin > 0xff)
		return -EINVAL;
	return MDrv_GPIO_To_Irq((u8)pin);
}
#else
int pinuart_gpio_to_irq(int pin)
{
	return gpio_to_irq(pin);
}
#endif
